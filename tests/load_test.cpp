// The real vrel_cached under hostile local load, in its sandbox: descriptors
// running out, connections that never send their request, and one user's
// flood of connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.hpp>

#include "support/daemon_clients.hpp"
#include "support/daemon_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 1000;

// Whether the daemon has closed its end of `fd` (the end of the stream is
// readable now). Reads nothing when it has not.
bool closed_by_daemon(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// How long after `since` the daemon closed `fd`, waiting at most `limit`.
std::optional<Clock::duration> time_until_closed(int fd, Clock::time_point since, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 50);
    if (closed_by_daemon(fd)) return Clock::now() - since;
  }
  return std::nullopt;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class UnderLoad : public DaemonFixture {
 protected:
  void SetUp() override {
    // A write to a child that has exited fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    VELMORA_REQUIRE_SANDBOX();
  }

  // Fills the daemon's copy of the library as root.
  void fill(int library_fd, std::uint64_t offset) { ASSERT_TRUE(fill_as_root(library_fd, offset, "prepared")); }

  // Waits (bounded) until no session runs; the last statistics line.
  std::string wait_until_idle() {
    return wait_for_statistics([](const std::string& line) { return statistic(line, "sessions") == 0u; });
  }

  // Opens `count` connections that send nothing.
  std::vector<int> silent_connections(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = connect_to_daemon();
      EXPECT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      if (fd >= 0) fds.push_back(fd);
    }
    return fds;
  }
};

TEST_F(UnderLoad, SoftDescriptorLimitIsRaisedToTheHardOne) {
  write_file(kConfigPath, "");
  // A soft limit below the hard one, inherited by the daemon.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered{100, 200};
  if (saved.rlim_max < 200) GTEST_SKIP() << "the hard descriptor limit is below 200";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  daemon_ = std::make_unique<DaemonProcess>();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(daemon_->wait_until_serving());
  std::ifstream limits("/proc/" + std::to_string(daemon_->pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) found = line;
  std::istringstream words(found.substr(std::strlen("Max open files")));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "200") << found;
  EXPECT_EQ(hard, "200") << found;
}

// With the descriptor limit at 64 and 90 silent connections, the listener
// neither spins nor floods the log: connections it cannot serve are closed
// at once, and once the silent ones go everyone is served and nothing
// cached was lost.
TEST_F(UnderLoad, DescriptorShortageClosesNewConnectionsWithoutSpinning) {
  start("", {.max_descriptors = 64});
  int cached = library("libkept.so");
  fill(cached, 4096);
  const std::size_t idle_fds = daemon_->open_fd_count();

  std::vector<int> silent = silent_connections(90);
  ASSERT_EQ(silent.size(), 90u);
  // Saturated: every descriptor the daemon may have is in use.
  const auto saturated_by = Clock::now() + 10s;
  while (daemon_->open_fd_count() < 64 && Clock::now() < saturated_by) std::this_thread::sleep_for(10ms);
  ASSERT_GE(daemon_->open_fd_count(), 64u) << "the daemon never used up its descriptors";

  const std::string log_before = daemon_->stderr_text();
  const auto cpu_before = daemon_->cpu_time();
  const auto window_start = Clock::now();

  // New connections during the shortage, a burst of 20, are closed, not
  // left in the queue; each costs an accept failure.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    int fresh = connect_to_daemon();
    ASSERT_GE(fresh, 0);
    auto closed_after = time_until_closed(fresh, Clock::now(), 10s);
    ASSERT_TRUE(closed_after) << "a connection during the shortage was never closed";
    EXPECT_LT(seconds(*closed_after), 1.0);
    ::close(fresh);
  }

  // Four seconds of the shortage, that burst included, cost the daemon
  // almost no CPU and about one accept-failure line a second.
  std::this_thread::sleep_until(window_start + 4s);
  const auto cpu = daemon_->cpu_time() - cpu_before;
  const double window = seconds(Clock::now() - window_start);
  const std::string log = daemon_->stderr_text().substr(log_before.size());
  EXPECT_LT(cpu.count(), 500) << "ms of CPU in " << window << " s of shortage";
  const std::size_t failures =
      count_of(log, "[WARN  Velmora::connection] Client connection failed: Too many open files (os error 24)\n");
  EXPECT_LE(failures, static_cast<std::size_t>(window) + 2) << log;
  EXPECT_GT(count_of(daemon_->stderr_text(), "Client connection failed: Too many open files (os error 24)"), 0u);

  // Each connection closed for want of descriptors counts as rejected.
  const std::string stats = daemon_->statistics();
  EXPECT_GE(statistic(stats, "rejected").value_or(0), 1u) << stats;

  // Those that could not be served were closed; those being served wait.
  std::size_t closed = 0;
  for (int fd : silent) closed += closed_by_daemon(fd) ? 1 : 0;
  EXPECT_GT(closed, 0u);
  EXPECT_LT(closed, silent.size());

  // Once they go, everyone is served at once, and the copy is still there.
  // (The daemon ends their sessions as it sees each close: until then it is
  // still short of descriptors, and a request would be closed unanswered.)
  for (int fd : silent) ::close(fd);
  EXPECT_LE(daemon_->wait_for_fd_count(idle_fds, 20s), idle_fds);
  EXPECT_EQ(found_with(cached, 4096), 0);
  if (sandbox_lacks_other_users().empty()) {
    EXPECT_EQ(as_user(kNobody, [&] { return found_with(cached, 4096); }), 0);
  }
  int other = library("libafter.so");
  fill(other, 8192);
  EXPECT_EQ(found_with(other, 8192), 0);
}

// A connection that sends nothing is closed after 10 s with the session's
// warning; one that sends its request after 5 s is served.
TEST_F(UnderLoad, SilentConnectionIsClosedAfterTenSeconds) {
  start("");
  int lib = library("libslow.so");
  fill(lib, 77);

  const auto opened = Clock::now();
  int silent = connect_to_daemon();
  int slow = connect_to_daemon();
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);

  std::this_thread::sleep_until(opened + 5s);
  ASSERT_FALSE(closed_by_daemon(slow));
  const std::uint8_t request[] = {1};
  const int fds[] = {lib};
  ASSERT_EQ(send_with_fds(slow, request, fds, MSG_NOSIGNAL), 1) << std::strerror(errno);
  timeval limit{10, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Received reply = receive_with_fds(slow);
  close_all(reply.fds);
  EXPECT_EQ(reply.result, 9) << "the late request was not answered Found";
  EXPECT_EQ(reply.data.empty() ? -1 : reply.data[0], 3);
  ::close(slow);

  auto closed_after = time_until_closed(silent, opened, 30s);
  ASSERT_TRUE(closed_after) << "the silent connection was never closed";
  // At its bound of 10 s (generously after it: the sanitizer builds are slow).
  EXPECT_GE(seconds(*closed_after), 8.0);
  EXPECT_LE(seconds(*closed_after), 20.0);
  ::close(silent);
  const std::string warning = "[WARN  Velmora::connection] Client handler failed: Received invalid request\n";
  for (int i = 0; i < 100 && daemon_->stderr_text().find(warning) == std::string::npos; ++i)
    daemon_->stderr_text(20ms);
  EXPECT_EQ(daemon_->stderr_text(), warning);
}

// uid 65534 with 20 silent connections against a limit of 8: exactly 12
// are closed at once, while uid 1000 and root are served; once its sessions
// end, it is served again.
TEST_F(UnderLoad, PerUserLimitClosesConnectionsBeyondIt) {
  VELMORA_REQUIRE_OTHER_USERS();
  start("max_connections_per_user = 8\n");
  int lib = library("libcapped.so");
  fill(lib, 512);

  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) fds.push_back(connect_to_daemon());
    // The last twelve are closed at once, the first eight kept.
    const auto deadline = Clock::now() + 10s;
    auto closed_count = [&] {
      int n = 0;
      for (int i = 8; i < 20; ++i) n += closed_by_daemon(fds[i]) ? 1 : 0;
      return n;
    };
    int closed = 0;
    while ((closed = closed_count()) < 12 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (closed < 12) ::_exit(20);
    for (int i = 0; i < 8; ++i)
      if (closed_by_daemon(fds[i])) ::_exit(21);
    char go = 'r';
    if (::write(to_parent[1], &go, 1) != 1 || ::read(to_child[0], &go, 1) != 1) ::_exit(22);
    for (int i = 0; i < 8; ++i)
      if (closed_by_daemon(fds[i])) ::_exit(23);
    for (int fd : fds) ::close(fd);
    // Its sessions end as their connections close; then it is served again.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (found_with(lib, 512) == 0) ::_exit(0);
      std::this_thread::sleep_for(50ms);
    }
    ::_exit(24);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char ready = 0;
  const bool child_ready = ::read(to_parent[0], &ready, 1) == 1;
  EXPECT_TRUE(child_ready) << "the uid 65534 client did not see exactly 12 closed";
  if (child_ready) {
    EXPECT_EQ(as_user(kUser, [&] { return found_with(lib, 512); }), 0) << "uid 1000 was not served";
    EXPECT_EQ(found_with(lib, 512), 0) << "root was not served";
  }
  ::write(to_child[1], "g", 1);
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the uid 65534 client failed at step " << WEXITSTATUS(status);

  const std::string log = daemon_->stderr_text();
  const std::string refusal =
      "[WARN  Velmora::connection] Too many connections from client UID 65534: closing new ones (limit 8)\n";
  EXPECT_GE(count_of(log, refusal), 1u) << log;
  EXPECT_LE(count_of(log, refusal), 3u) << "refusals are logged at most once a second:\n" << log;
  EXPECT_EQ(log.find("UID 1000"), std::string::npos) << log;
  // Each refusal counts as a rejected connection.
  const std::string stats = daemon_->statistics();
  EXPECT_GE(statistic(stats, "rejected").value_or(0), 12u) << stats;
}

// With the cache full (two entries of two), requests by uid 65534 for three
// other libraries create no entry (no memory file is opened) and evict
// neither copy.
TEST_F(UnderLoad, ClientsThatAreNotRootLeaveAFullCacheAsItIs) {
  VELMORA_REQUIRE_OTHER_USERS();
  start("max_cache_entries = 2\n");
  int first = library("libfirst.so");
  int second = library("libsecond.so");
  fill(first, 1);
  fill(second, 2);
  std::vector<int> others = {library("libother1.so"), library("libother2.so"), library("libother3.so")};
  // Once the fillers' sessions are over, the daemon holds the two copies'
  // descriptors and its own.
  ASSERT_EQ(statistic(wait_until_idle(), "sessions"), 0u);
  const std::size_t fds = daemon_->open_fd_count();
  EXPECT_EQ(as_user(kNobody,
                    [&] {
                      for (int other : others) {
                        auto reply = vc::request(other, {.socket_path = kSocketPath, .timeout = 10s});
                        if (!reply || !std::holds_alternative<vc::NoFile>(*reply)) return 1;
                      }
                      return 0;
                    }),
            0);
  EXPECT_EQ(daemon_->wait_for_fd_count(fds), fds) << "an entry's memory file was created";
  EXPECT_EQ(as_user(kNobody, [&] { return found_with(first, 1) + found_with(second, 2); }), 0);
  EXPECT_EQ(found_with(first, 1), 0);
  EXPECT_EQ(found_with(second, 2), 0);
}

TEST_F(UnderLoad, PerUserLimitZeroServesRootOnly) {
  VELMORA_REQUIRE_OTHER_USERS();
  start("max_connections_per_user = 0\n");
  int lib = library("libnone.so");
  fill(lib, 64);
  // Closed unread: the client's request fails instead of being answered.
  EXPECT_EQ(as_user(kNobody, [&] { return found_with(lib, 64); }), 10) << "uid 65534 was served";
  EXPECT_EQ(found_with(lib, 64), 0);
}

}  // namespace
}  // namespace velmora::test
