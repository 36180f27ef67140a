// The real vrel_cached against a hostile local user, in its sandbox: what
// one user does must never stop the daemon from starting, from handing
// descriptors to root and other users, or from answering while it logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/client.hpp>

#include "fd.hpp"
#include "support/as_nobody.hpp"
#include "support/daemon_clients.hpp"
#include "support/daemon_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/held_by.hpp"
#include "support/sandbox.hpp"
#include "support/unit_capabilities.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 1000;

class HostileUser : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    VELMORA_REQUIRE_OTHER_USERS();
  }

  // Fills the daemon's copy of the library as root with `contents`.
  void fill(int library_fd, std::uint64_t offset, const std::string& contents) {
    ASSERT_TRUE(fill_as_root(library_fd, offset, contents));
  }
};

// The line of /proc/PID/status that starts with `key`, e.g. "CapEff:".
std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return line;
  return "";
}

// What uid 65534 gets when it opens the lock file for reading, the way that
// sufficed to hold it: empty when the open failed with EACCES.
std::string nobody_cannot_open_the_lock() {
  return as_nobody([] {
    int fd = ::open(kLockPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return std::string("uid 65534 opened the lock file");
    }
    return errno == EACCES ? std::string() : failed_call("open of the lock file");
  });
}

// The lock lies in root's own directory, which uid 65534 cannot enter; an
// earlier version's 0644 lock file that uid 65534 holds locked at the old
// place stops no start, and a directory of uid 65534's at the lock's place
// is refused, its contents untouched.
TEST_F(HostileUser, NobodyCanNeitherTakeNorKeepTheLock) {
  const char* old_place = "/run/vrel_cache.lock";
  write_file(old_place, "1\n");
  ASSERT_EQ(::chmod(old_place, 0644), 0);
  HeldBy holder(kNobody, [&] {
    int fd = ::open(old_place, O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 101;
  });
  ASSERT_TRUE(holder.ready()) << "uid 65534 could not lock the old 0644 file";

  start();
  struct stat status {};
  ASSERT_EQ(::lstat(kLockDirectory, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(nobody_cannot_open_the_lock(), "");
  daemon_.reset();
  EXPECT_EQ(holder.release(), 0);

  // uid 65534's own directory there, 0700 and holding a lock file, as if it
  // had been made before root's was.
  ASSERT_EQ(::rename(kLockDirectory, (std::string(kLockDirectory) + ".root").c_str()), 0);
  ASSERT_EQ(::mkdir(kLockDirectory, 0700), 0);
  write_file(kLockPath, "");
  ASSERT_EQ(::chown(kLockPath, kNobody, kNobody), 0);
  ASSERT_EQ(::chown(kLockDirectory, kNobody, kNobody), 0);
  DaemonProcess refused(DaemonProcess::Options{});
  EXPECT_EQ(refused.wait_for_exit(), 1);
  EXPECT_EQ(refused.stderr_text(), "Error: Could not lock /run/vrel_cached/lock\n    caused by: "
                                   "/run/vrel_cached is not a directory of uid 0's own (owner uid 65534, "
                                   "mode 0700)\n");
  ASSERT_EQ(::lstat(kLockPath, &status), 0);
  EXPECT_EQ(status.st_size, 0) << "the daemon wrote into uid 65534's file";
}

// The daemon runs with the unit's capability bounding set (no
// CAP_SYS_RESOURCE, so the kernel's limit on descriptors in flight holds)
// and 200 descriptors, as a uid of its own: the kernel counts descriptors in
// flight per user, and as root the daemon would share that count with every
// other root process on the machine (and with the daemons of other tests). uid 65534 and uid 2001 each hold 300
// connections whose Found replies they never read; root and uid 1000 are
// still handed copies.
TEST_F(HostileUser, UnreadRepliesNeverStopFoundForOthers) {
  const uid_t daemon_uid = own_daemon_uid();
  ASSERT_EQ(::chown("/run", daemon_uid, daemon_uid), 0) << std::strerror(errno);
  const std::vector<int> capabilities = grantable_here(unit_capability_bounding_set(VELMORA_SERVICE_UNIT));
  start("", {.max_descriptors = 200,
             .capability_bounding_set = capabilities,
             .own_uid = daemon_uid,
             .ambient_capabilities = grantable_here(unit_ambient_capabilities(VELMORA_SERVICE_UNIT))});
  std::uint64_t mask = 0;
  for (int capability : capabilities) mask |= std::uint64_t{1} << capability;
  char expected[32];
  std::snprintf(expected, sizeof expected, "CapEff:\t%016llx", static_cast<unsigned long long>(mask));
  ASSERT_EQ(status_line(daemon_->pid(), "CapEff:"), expected);

  const int lib = library("libheld.so");
  fill(lib, 4096, "held copy");

  constexpr int kHeld = 300;
  const auto hold = [&] {
    for (int i = 0; i < kHeld; ++i) {
      const int fd = connect_to_daemon();
      if (fd < 0) return 101;
      // A connection closed unread fails the send: that is the daemon's
      // refusal, not the holder's failure. The connection stays open.
      (void)send_request(fd, lib);
    }
    return 0;
  };
  HeldBy nobody(kNobody, hold);
  ASSERT_TRUE(nobody.ready()) << "uid 65534 could not open its connections";
  HeldBy other(2001, hold);
  ASSERT_TRUE(other.ready()) << "uid 2001 could not open its connections";

  // Every one of them answered Found (and left unread) or closed unserved,
  // or, caught between its connect and its Request while the other user
  // held fewer places, ended to serve that user (each such end is logged).
  const auto answered = [&](const std::string& line) {
    const std::string log = daemon_->stderr_text();
    std::uint64_t ended = 0;
    for (auto at = log.find("Ended a silent connection"); at != std::string::npos;
         at = log.find("Ended a silent connection", at + 1))
      ++ended;
    return statistic(line, "hits").value_or(0) + statistic(line, "rejected").value_or(0) + ended;
  };
  const std::string stats =
      wait_for_statistics([&](const std::string& line) { return answered(line) >= 2 * kHeld; });
  EXPECT_GE(answered(stats), static_cast<std::uint64_t>(2 * kHeld)) << stats << "\n" << daemon_->stderr_text();
  EXPECT_GT(statistic(stats, "unread").value_or(0), 0u) << "no reply was left unread: " << stats;
  std::printf("uids 65534 and 2001: %llu Found replies left unread, %llu connections closed unserved\n",
              static_cast<unsigned long long>(statistic(stats, "unread").value_or(0)),
              static_cast<unsigned long long>(statistic(stats, "rejected").value_or(0)));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(found_with(lib, 4096, "held copy"), 0) << "root";
    EXPECT_EQ(as_user(kUser, [&] { return found_with(lib, 4096, "held copy"); }), 0) << "uid 1000";
  }
  EXPECT_EQ(daemon_->stderr_text().find("Too many references"), std::string::npos) << daemon_->stderr_text();

  EXPECT_EQ(nobody.release(), 0);
  EXPECT_EQ(other.release(), 0);
}

// With a cap of 1, a client that waits for the end of the stream before it
// connects again is never refused for its own earlier connection: the slot
// is given back before the daemon closes it.
TEST_F(HostileUser, SlotIsGivenBackBeforeTheConnectionCloses) {
  start("max_connections_per_user = 1\n");
  const int lib = library("libone.so");
  fill(lib, 64, "one at a time");
  EXPECT_EQ(as_user(kNobody,
                    [&] {
                      for (int i = 0; i < 300; ++i) {
                        const int fd = connect_to_daemon();
                        if (fd < 0 || !send_request(fd, lib)) return 1;
                        Received reply = receive_with_fds(fd);
                        const bool found = reply.result == 9 && reply.data[0] == 3 && reply.fds.size() == 1;
                        close_all(reply.fds);
                        // The end of the stream, and only then the next one.
                        const bool ended = read_to_end(fd).empty();
                        ::close(fd);
                        if (!found) return 2;
                        if (!ended) return 3;
                      }
                      return 0;
                    }),
            0);
  const std::string stats = daemon_->statistics();
  EXPECT_EQ(statistic(stats, "rejected"), 0u) << stats;
  EXPECT_EQ(statistic(stats, "hits"), 300u) << stats;
}

// How a session of uid 65534 provokes its warning.
enum class Provocation {
  NoDescriptor,    // a request without a descriptor: "Client handler failed: …"
  UncachedLibrary  // a library nobody filled: "Client with UID 65534 not allowed …"
};

// Runs `sessions` sessions of uid 65534 in four processes at once, session
// i starting no earlier than i * `pace` from now, each waiting for the end of
// its stream; whether all ended so.
bool provoke(Provocation how, int library_fd, int sessions, Clock::duration pace = {}) {
  constexpr int kProcesses = 4;
  const auto began = Clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
      for (int i = p; i < sessions; i += kProcesses) {
        std::this_thread::sleep_until(began + i * pace);
        const int fd = connect_to_daemon();
        if (fd < 0) ::_exit(101);
        const std::uint8_t request[] = {1};
        const bool sent = how == Provocation::NoDescriptor
                              ? ::send(fd, request, 1, MSG_NOSIGNAL) == 1
                              : send_request(fd, library_fd);
        const std::string reply = read_to_end(fd);
        ::close(fd);
        if (!sent) ::_exit(102);
        // NoFile for the uncached library, nothing for the bad request.
        if (reply != (how == Provocation::NoDescriptor ? "" : std::string(1, '\x04'))) ::_exit(103);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  bool all = true;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all;
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 2,000 failing sessions of one user in about 5 s add a burst of 16 lines of
// their kind, then (a failure) about 10 a second and one count a second, or
// (a routine refusal) none more within the minute, whatever the machine's
// pace.
TEST_F(HostileUser, FloodOfFailingSessionsAddsFewLines) {
  struct Case {
    const char* name;
    Provocation how;
    const char* line;
    const char* suppressed;  // or none within the minute
  };
  const Case kCases[] = {
      {"no descriptor", Provocation::NoDescriptor,
       "[WARN  Velmora::connection] Client handler failed: Received invalid request\n",
       "[WARN  Velmora::connection] Client handler failed: … ("},
      {"uncached library", Provocation::UncachedLibrary,
       "[WARN  Velmora::connection] Client with UID 65534 not allowed to initialize a new module file\n",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start();
    const int lib = library("libflood.so");
    const auto began = Clock::now();
    ASSERT_TRUE(provoke(c.how, lib, 2000, 2500us));
    const double took = seconds(Clock::now() - began);
    const std::string log = daemon_->stderr_text(200ms);
    const std::size_t bound = 16 + static_cast<std::size_t>(11 * took) + 8;
    std::printf("%s: 2000 sessions in %.2f s added %zu log lines (bound %zu)\n", c.name, took, lines_of(log),
                bound);
    EXPECT_LE(lines_of(log), bound) << log;
    EXPECT_GE(count_of(log, c.line), 16u) << "the burst is whole:\n" << log;
    if (c.suppressed) {
      EXPECT_GE(count_of(log, c.suppressed), 1u) << log;
      EXPECT_EQ(count_of(log, c.line) + count_of(log, c.suppressed), lines_of(log)) << log;
    } else {
      EXPECT_EQ(count_of(log, c.line), 16u) << "more than the burst within a minute:\n" << log;
      EXPECT_EQ(count_of(log, c.line), lines_of(log)) << log;
    }
    daemon_.reset();
  }
}

// The daemon runs as the unit runs it (no CAP_DAC_OVERRIDE), its standard
// error a pipe of uid 1000's that it cannot open again through /proc; nobody
// reads it, and it fills up with debug lines of 2,000 failing sessions. Every
// one of them is answered all the same, and so is root, while the pipe is
// still full, also after SIGUSR1 and SIGHUP: neither the listener nor a
// session waits for the log. Once the reader has stalled for 300 ms and reads
// again, the statistics line and the reload's line arrive whole, and the log
// tells how many lines were dropped.
TEST_F(HostileUser, StalledLogReaderHoldsNoSessionUp) {
  start("", {.log_filter = "debug",
             .capability_bounding_set = unit_capability_bounding_set(VELMORA_SERVICE_UNIT),
             .stderr_pipe_owner = kUser});
  const int cached = library("libcached.so");
  fill(cached, 512, "cached copy");
  const int uncached = library("libuncached.so");
  ASSERT_TRUE(provoke(Provocation::UncachedLibrary, uncached, 2000)) << "a session of uid 65534 was held up";
  // The log's own writer fills the pipe after the sessions have ended.
  const auto filling = Clock::now();
  while (!daemon_->stderr_pipe_full() && Clock::now() - filling < 20s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(daemon_->stderr_pipe_full()) << "the log never filled its pipe";

  write_file(kConfigPath, "max_cache_entries = 64\n");
  ASSERT_EQ(::kill(daemon_->pid(), SIGUSR1), 0);
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  const auto asked = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(found_with(cached, 512, "cached copy"), 0);
  const double took = seconds(Clock::now() - asked);
  EXPECT_TRUE(provoke(Provocation::UncachedLibrary, uncached, 100)) << "a session of uid 65534 was held up";
  EXPECT_TRUE(daemon_->stderr_pipe_full()) << "the pipe was read meanwhile";
  std::printf("20 of root's Found with the log reader stalled, after SIGUSR1 and SIGHUP: %.1f ms\n", took * 1000);

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(daemon_->wait_for_stderr("\n[INFO  Velmora] Statistics: entries=1 ")) << "no statistics line";
  EXPECT_TRUE(daemon_->wait_for_stderr(std::string("\n[INFO  Velmora] Reloaded config file ") + kConfigPath +
                                       ": max_cache_entries none -> 64\n"))
      << "no reload line";
  const std::string log = daemon_->stderr_text();
  const std::size_t statistics = log.find("[INFO  Velmora] Statistics: ");
  EXPECT_NE(log.find(" errors=", statistics), std::string::npos) << "the statistics line is cut short";
  ASSERT_TRUE(provoke(Provocation::UncachedLibrary, uncached, 1));
  EXPECT_TRUE(daemon_->wait_for_stderr(" log lines dropped: standard error took none of them in time\n"));
}

}  // namespace
}  // namespace velmora::test
