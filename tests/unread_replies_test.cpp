// The real vrel_cached against replies that their clients leave unread, and
// against clients that hold its threads: whatever other users hold, root is
// served, waiting replies cost no thread, and a client's own end sent back
// to the daemon holds nothing once the client is gone.
//
// The daemon runs here as a uid of its own (own_daemon_uid()) with the unit's
// bounding set and ambient capabilities (grantable_here: CAP_SYS_ADMIN for
// CAP_SYS_RESOURCE where the machine withholds it), so that it withdraws
// unread replies as the unit's daemon does: the kernel charges every descriptor in flight, and every
// task against RLIMIT_NPROC, to the sending process's user, so that a
// daemon run as root would share those counts with every other root
// process on the machine (a busy machine made such a test fail with
// ETOOMANYREFS). Root's clients are the test process's own, uid 0 as
// always.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 1000;

// User and system CPU time of the process so far, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

class UnreadReplies : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    VELMORA_REQUIRE_OTHER_USERS();
  }

  void fill(int library_fd, const std::string& contents) { ASSERT_TRUE(fill_as_root(library_fd, 4096, contents)); }

  // Waits until the daemon has accepted `count` connections and dealt with
  // each (answered, or closed unserved); the last statistics line.
  std::string wait_until_answered(std::uint64_t count) {
    return wait_for_statistics([&](const std::string& line) {
      return statistic(line, "hits").value_or(0) + statistic(line, "rejected").value_or(0) >= count;
    });
  }
};

// After its Request, each client sends its own end of the connection back
// as a second message and exits: its end then lives on only in the
// daemon's receive queue. The daemon reads and closes it (the message ends
// the connection), so that nothing holds the reply, the connection or the
// user's slots. (A descriptor limit of 16,384 leaves each user 32 replies
// withdrawn and still watched, more than the 20 here.)
TEST_F(UnreadReplies, ClientsThatSentTheirOwnEndAndExitedLeaveNothingHeld) {
  start_own("max_connections_per_user = 20\n", {.max_descriptors = 16384});
  const int lib = library("libown.so");
  fill(lib, "own end");

  ASSERT_EQ(as_user(kUser,
                    [&] {
                      for (int i = 0; i < 20; ++i) {
                        const int fd = connect_to_daemon();
                        if (fd < 0 || !send_request(fd, lib)) return 1;
                        pollfd reply{fd, POLLIN, 0};
                        if (::poll(&reply, 1, 10'000) != 1) return 2;  // sent, left unread
                        const std::uint8_t byte[] = {0};
                        const int own[] = {fd};
                        if (send_with_fds(fd, byte, own, MSG_NOSIGNAL) != 1) return 3;
                      }
                      return 0;  // and exits, closing every end it still has
                    }),
            0);

  const auto deadline = Clock::now() + 15s;
  int found = -1;
  while ((found = as_user(kUser, [&] { return found_with(lib, 4096, "own end"); })) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(found, 0) << "uid 1000 is still refused: " << daemon_->statistics();
  const std::string stats = wait_for_statistics([](const std::string& line) {
    return statistic(line, "unread") == 0u && statistic(line, "sessions") == 0u;
  });
  EXPECT_EQ(statistic(stats, "unread"), 0u) << stats;
  EXPECT_EQ(statistic(stats, "sessions"), 0u) << stats;
}

// A reply read late (after about 3 s) gives its slot back as it is read:
// with a cap of one, the client's next connection, opened once it has read
// the end of the stream, is served.
TEST_F(UnreadReplies, ReplyReadLateGivesItsSlotBackAsItIsRead) {
  start_own("max_connections_per_user = 1\n");
  const int lib = library("liblate.so");
  fill(lib, "read late");
  EXPECT_EQ(as_user(kNobody,
                    [&] {
                      const int fd = connect_to_daemon();
                      if (fd < 0 || !send_request(fd, lib)) return 1;
                      pollfd reply{fd, POLLIN, 0};
                      if (::poll(&reply, 1, 10'000) != 1) return 2;
                      std::this_thread::sleep_for(3s);
                      const auto read_at = Clock::now();
                      Received received = receive_with_fds(fd);
                      if (received.result <= 0 || received.fds.size() != 1) return 3;
                      close_all(received.fds);
                      char byte;
                      pollfd end{fd, POLLIN, 0};
                      if (::poll(&end, 1, 20'000) != 1 || ::read(fd, &byte, 1) != 0) return 4;
                      const auto closed_after = std::chrono::duration<double, std::milli>(Clock::now() - read_at);
                      std::printf("read after 3 s: slot given back and connection closed %.1f ms after the read\n",
                                  closed_after.count());
                      std::fflush(stdout);
                      ::close(fd);
                      return found_with(lib, 4096, "read late") == 0 ? 0 : 5;
                    }),
            0);
}

// The largest hold made here: 40 uids each leave 256 Found replies unread,
// then 40 more, against a descriptor limit of 4,096. Root is served all
// along, and the held replies cost the daemon no thread.
TEST_F(UnreadReplies, FortyUidsHoldingRepliesLeaveRootServedWithoutThreads) {
  start_own("", {.max_descriptors = 4096});
  const int lib = library("libwave.so");
  fill(lib, "wave");
  const pid_t daemon = daemon_->pid();
  const std::uint64_t rss_before = status_figure(daemon, "VmRSS:");

  constexpr int kUids = 40, kEach = 256;
  std::vector<std::unique_ptr<HeldBy>> holders;
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    for (int i = 0; i < kUids; ++i) {
      const uid_t uid = 5000 + wave * kUids + i;
      holders.push_back(std::make_unique<HeldBy>(uid, [&] { return open_connections(kEach, lib, false); }));
      ASSERT_TRUE(holders.back()->ready()) << "uid " << uid << " could not open its connections";
    }
    const std::string stats = wait_until_answered(static_cast<std::uint64_t>(kUids) * kEach * (wave + 1));
    const std::uint64_t unread = statistic(stats, "unread").value_or(0);
    // Those held past the bound may be withdrawn already on a slow machine.
    EXPECT_GT(unread + statistic(stats, "withdrawn").value_or(0), 0u) << stats;
    EXPECT_LE(unread, 2048u) << "more than half the descriptor limit held: " << stats;

    // Each is served while the replies are held, neither refused nor kept
    // waiting on them (the bound is generous: the sanitizer builds on a
    // loaded machine are slow, and the client's own deadline is the client
    // library's to keep).
    EXPECT_EQ(found_with(lib, 4096, "wave", 10s), 0) << "root";
    const int user = as_user(kUser, [&] { return found_with(lib, 4096, "wave", 10s); });
    EXPECT_EQ(user, 0) << "uid 1000: " << daemon_->statistics();
    // Waiting replies hold no thread: the listener, and one session's thread
    // watching them all (the threads of sessions that just ended may still
    // be going, so this is what the count comes down to).
    std::uint64_t threads = status_figure(daemon, "Threads:");
    for (const auto deadline = Clock::now() + 20s; threads > 4 && Clock::now() < deadline;
         threads = status_figure(daemon, "Threads:"))
      std::this_thread::sleep_for(20ms);
    EXPECT_LE(threads, 4u) << stats;

    const std::uint64_t ticks = cpu_ticks(daemon);
    std::this_thread::sleep_for(2s);
    const double cpu_per_10s = static_cast<double>(cpu_ticks(daemon) - ticks) / ::sysconf(_SC_CLK_TCK) * 5;
    std::printf(
        "wave %d: %llu replies held unread, %llu threads, VmRSS %llu kB (%llu kB before any), CPU %.2f s per "
        "10 s; uid 1000 %s\n",
        wave + 1, static_cast<unsigned long long>(unread), static_cast<unsigned long long>(threads),
        static_cast<unsigned long long>(status_figure(daemon, "VmRSS:")),
        static_cast<unsigned long long>(rss_before), cpu_per_10s, user == 0 ? "served" : "refused");
  }
  EXPECT_EQ(daemon_->stderr_text().find("Too many references"), std::string::npos) << daemon_->stderr_text();
  EXPECT_GT(statistic(daemon_->statistics(), "withdrawn").value_or(0), 0u) << "uid 1000 came in without a withdrawal";
  for (auto& holder : holders) EXPECT_EQ(holder->release(), 0);
  const std::string stats = wait_for_statistics([](const std::string& line) { return statistic(line, "unread") == 0u; });
  EXPECT_EQ(statistic(stats, "unread"), 0u) << stats;
}

// A reply left unread for the Request's 10 s is withdrawn: the daemon
// closes the connection, gives its slot back, counts it in the statistics
// line and says so in the log.
TEST_F(UnreadReplies, ReplyLeftUnreadPastTheBoundIsWithdrawn) {
  start_own("", {.log_filter = "warn", .max_descriptors = 4096});
  const int lib = library("libbound.so");
  fill(lib, "bound");
  const int held = as_user(2001, [&] {
    const int fd = connect_to_daemon();
    if (fd < 0 || !send_request(fd, lib)) return 1;
    // Its reply arrives and stays unread; the daemon's end then closes.
    pollfd end{fd, POLLRDHUP, 0};
    return ::poll(&end, 1, 20'000) == 1 ? 0 : 2;
  });
  EXPECT_EQ(held, 0) << "the daemon did not close the connection";
  const std::string stats = wait_for_statistics([](const std::string& line) {
    return statistic(line, "withdrawn") == 1u && statistic(line, "unread") == 0u;
  });
  EXPECT_EQ(statistic(stats, "withdrawn"), 1u) << stats;
  EXPECT_EQ(statistic(stats, "unread"), 0u) << stats;
  EXPECT_TRUE(daemon_->wait_for_stderr("Withdrew an unread reply of client UID 2001: not taken within 10 s"))
      << daemon_->stderr_text();
}

// A user at its own share of a total that is not full gains nothing by a
// withdrawal, so its refused connections withdraw nobody's reply: with a
// descriptor limit of 200 (a total of 100), uid 2002 holds its 50 and asks
// ten times more, while the oldest unread reply is uid 2001's.
TEST_F(UnreadReplies, UserAtItsShareWithdrawsNoOtherReply) {
  start_own("", {.max_descriptors = 200});
  const int lib = library("libshare.so");
  fill(lib, "share");
  HeldBy victim(2001, [&] { return open_connections(1, lib, false); });
  ASSERT_TRUE(victim.ready());
  wait_for_statistics([](const std::string& line) { return statistic(line, "unread") == 1u; });

  HeldBy greedy(2002, [&] { return open_connections(60, lib, false); });
  ASSERT_TRUE(greedy.ready());
  const std::string stats = wait_until_answered(61);
  EXPECT_EQ(statistic(stats, "withdrawn"), 0u) << stats;
  EXPECT_EQ(statistic(stats, "rejected"), 10u) << stats;
  EXPECT_EQ(daemon_->stderr_text().find("Withdrew an unread reply of client UID 2001"), std::string::npos)
      << daemon_->stderr_text();
}

// During a shortage of threads (RLIMIT_NPROC reached), a client that
// connects and closes at once, again and again, adds few lines. RLIMIT_NPROC
// binds no process with CAP_SYS_RESOURCE or CAP_SYS_ADMIN, so this daemon
// runs without them.
TEST_F(UnreadReplies, ThreadShortageWithAConnectCloseLoopAddsFewLines) {
  start_own("", {.log_filter = "info", .max_tasks = 24}, /*without_capabilities=*/true);
  // Silent root connections, which are never counted against a share,
  // take every task the daemon may start (each holds its thread for the
  // Request's 10 s).
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(connect_to_daemon());
  const std::string marker = "Could not start a client thread";
  ASSERT_TRUE(daemon_->wait_for_stderr(marker)) << "no shortage of threads came about";

  std::string log = daemon_->stderr_text();
  const std::size_t before = count_of(log, marker);
  const auto end = Clock::now() + 5s;
  std::uint64_t loops = 0;
  while (Clock::now() < end) {
    const int fd = connect_to_daemon();
    if (fd >= 0) ::close(fd);
    if (++loops % 256 == 0) log = daemon_->stderr_text();  // the pipe never fills
  }
  log = daemon_->stderr_text(200ms);
  const std::size_t added = count_of(log, marker) - before;
  std::printf("%llu connect/close loops in 5 s during the shortage: %zu lines about it\n",
              static_cast<unsigned long long>(loops), added);
  EXPECT_LE(added, 100u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // Without the capability it said at start that nothing is withdrawn.
  EXPECT_NE(log.find("Unread replies cannot be withdrawn without CAP_SYS_RESOURCE"), std::string::npos)
      << log.substr(0, 2000);
  close_all(silent);
}

// Under a task limit of 1,200 (a pids cgroup standing in for the unit's
// TasksMax=), five uids each hold 256 silent connections, each of which
// holds a thread until the Request's 10 s run out (replies left unread hold
// none): root is served.
TEST_F(UnreadReplies, FiveUidsAtATaskLimitOf1200LeaveRootServed) {
  std::string group;
  std::string why;
  for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    const std::string candidate = root + "/velmora-test-" + std::to_string(::getpid());
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      std::ofstream(candidate + "/pids.max") << "1200\n";
      std::ifstream check(candidate + "/pids.max");
      std::string limit;
      if (std::getline(check, limit) && limit == "1200") {
        group = candidate;
        break;
      }
      ::rmdir(candidate.c_str());
      why += candidate + ": no pids.max; ";
    } else {
      why += candidate + ": " + std::strerror(errno) + "; ";
    }
  }
  if (group.empty()) GTEST_SKIP() << "no pids cgroup can be made here (" << why << ")";
  struct RemoveGroup {
    std::string path;
    ~RemoveGroup() {
      for (int i = 0; i < 200 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(50ms);
    }
  } remove_group{group};

  start_own("", {.max_descriptors = 20000, .cgroup_procs = group + "/cgroup.procs"});
  const int lib = library("libtasks.so");
  fill(lib, "tasks");
  std::vector<std::unique_ptr<HeldBy>> holders;
  for (int i = 0; i < 5; ++i) {
    holders.push_back(std::make_unique<HeldBy>(6000 + i, [&] { return open_connections(256, lib, true); }));
    ASSERT_TRUE(holders.back()->ready());
  }
  wait_for_statistics([](const std::string& line) { return statistic(line, "connections").value_or(0) >= 5 * 256; });
  for (int round = 0; round < 3; ++round) EXPECT_EQ(found_with(lib, 4096, "tasks"), 0) << "root, round " << round;
  std::printf("at a task limit of 1200: %llu threads\n",
              static_cast<unsigned long long>(status_figure(daemon_->pid(), "Threads:")));
  EXPECT_EQ(daemon_->stderr_text().find("Could not start a client thread"), std::string::npos) << daemon_->stderr_text();
  for (auto& holder : holders) (void)holder->release();
  daemon_.reset();
}

}  // namespace
}  // namespace velmora::test
