// The real vrel_cached against a group of hostile users, at a scale that
// fits the suite: silent connections that take every served place, a flood
// after the Request, one user's flood of failing sessions beside root's
// failed fillings, hoarded withdrawn replies, and the start without the
// capability that the unit grants. Each prints what it measured.
//
// The daemon runs as a uid of its own with the unit's capabilities, as in
// unread_replies_test.cpp (which says why).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.hpp>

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

class FairShare : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    VELMORA_REQUIRE_OTHER_USERS();
  }

  void fill(int library_fd, const std::string& contents) { ASSERT_TRUE(fill_as_root(library_fd, 4096, contents)); }

  // uid 1000 asks `tries` times, one at a time with 10 ms pauses (a
  // refused connection is closed at once); how often it was served.
  int served_of(int library_fd, const std::string& contents, int tries) {
    return 100 - as_user(kUser, [&] {
             int served = 0;
             for (int i = 0; i < tries; ++i) {
               if (found_with(library_fd, 4096, contents) == 0) ++served;
               std::this_thread::sleep_for(10ms);
             }
             return 100 - served;
           });
  }
};

// Four uids hold 16 silent connections each, more than the 24 served places
// that a task limit of 48 leaves users other than root: uid 1000, which holds
// none, is served every time, in place of the oldest silent connection of
// whoever holds most, and root too.
TEST_F(FairShare, SilentConnectionsOfAGroupOfUidsLeaveAnotherUserServed) {
  start_own("", {.log_filter = "warn", .max_descriptors = 4096, .max_tasks = 48});
  const int lib = library("libsilent.so");
  fill(lib, "silent");
  const pid_t daemon = daemon_->pid();
  const std::uint64_t rss_idle = status_figure(daemon, "VmRSS:");
  const std::uint64_t threads_idle = status_figure(daemon, "Threads:");

  std::vector<std::unique_ptr<HeldBy>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<HeldBy>(7000 + i, [&] { return open_connections(16, lib, true); }));
    ASSERT_TRUE(holders.back()->ready());
  }
  const std::string stats = wait_for_statistics([](const std::string& line) {
    return statistic(line, "connections").value_or(0) >= 1 + 64;  // root's filling, then the silent ones
  });
  const std::uint64_t threads = status_figure(daemon, "Threads:");
  const std::uint64_t rss = status_figure(daemon, "VmRSS:");
  const std::uint64_t silent = threads > threads_idle ? threads - threads_idle : 0;
  const int served = served_of(lib, "silent", 10);
  std::printf(
      "4 uids x 16 silent connections at 24 served places: uid 1000 served %d of 10; %llu threads "
      "(%llu idle), VmRSS %llu kB (%llu kB idle): %.1f kB a silent connection\n",
      served, static_cast<unsigned long long>(threads), static_cast<unsigned long long>(threads_idle),
      static_cast<unsigned long long>(rss), static_cast<unsigned long long>(rss_idle),
      silent ? static_cast<double>(rss - rss_idle) / static_cast<double>(silent) : 0.0);
  EXPECT_EQ(served, 10) << daemon_->statistics() << "\n" << daemon_->stderr_text();
  EXPECT_EQ(found_with(lib, 4096, "silent"), 0) << "root";
  EXPECT_TRUE(daemon_->wait_for_stderr("Ended a silent connection of client UID 700")) << daemon_->stderr_text();
  (void)stats;
  for (auto& holder : holders) (void)holder->release();
}

// Eight uids each send a Request on 16 connections and then write 64 KiB
// at a time, for as long as they may, into a total of 128 non-root places
// (a descriptor limit of 256): the first byte after each Request ends that
// connection and withdraws its reply, so uid 1000, asking one at a time,
// is served every time and the daemon reads next to nothing.
TEST_F(FairShare, FloodAfterTheRequestLeavesAnHonestUserServed) {
  start_own("", {.log_filter = "warn", .max_descriptors = 256});
  const int lib = library("libflood.so");
  fill(lib, "flood");
  std::vector<std::thread> flooders;
  std::atomic<int> refused_writes{0};
  for (int u = 0; u < 8; ++u) {
    flooders.emplace_back([&, uid = static_cast<uid_t>(7100 + u)] {
      (void)as_user(uid, [&] {
        std::vector<int> fds;
        for (int i = 0; i < 16; ++i) {
          const int fd = connect_to_daemon();
          if (fd < 0) continue;
          (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
          if (send_request(fd, lib)) fds.push_back(fd);
        }
        static char chunk[65536];
        // A load of a bounded length: 3 s of writing to every connection.
        for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
          for (const int fd : fds) (void)::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(1ms);
        }
        return 0;
      });
    });
  }
  std::this_thread::sleep_for(200ms);  // the flood under way (its figures are printed, not judged by time)
  const std::uint64_t cpu_before = static_cast<std::uint64_t>(daemon_->cpu_time().count());
  const int served = served_of(lib, "flood", 50);
  const std::uint64_t cpu_ms = static_cast<std::uint64_t>(daemon_->cpu_time().count()) - cpu_before;
  for (auto& flooder : flooders) flooder.join();
  const std::string stats = daemon_->statistics();
  std::printf("8 uids x 16 connections flooding after their Request: uid 1000 served %d of 50; daemon CPU %llu ms; %s\n",
              served, static_cast<unsigned long long>(cpu_ms), stats.c_str());
  EXPECT_EQ(served, 50) << stats << "\n" << daemon_->stderr_text();
  EXPECT_GT(statistic(stats, "withdrawn").value_or(0), 0u) << stats;
  EXPECT_TRUE(daemon_->wait_for_stderr("it sent more after its Request")) << daemon_->stderr_text();
  (void)refused_writes;
}

// uid 2222 connects, sends 2 bytes and closes, as fast as it can, while
// root's fillings fail ten times: each of root's ten lines is written, and
// the notice of what was dropped names uid 2222.
TEST_F(FairShare, OneUsersFloodOfFailuresLeavesRootsWarningsWhole) {
  start_own("", {.log_filter = "warn", .max_descriptors = 4096});
  const int lib = library("libroot.so");
  std::thread flood([&] {
    (void)as_user(2222, [&] {
      const std::uint8_t two[] = {1, 1};
      // A load of a bounded length: 3 s.
      for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
        const int fd = connect_to_daemon();
        if (fd < 0) continue;
        (void)::send(fd, two, sizeof two, MSG_NOSIGNAL);
        ::close(fd);
      }
      return 0;
    });
  });
  std::this_thread::sleep_for(300ms);  // the flood under way
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    auto reply = vc::request(lib, {.socket_path = kSocketPath, .timeout = 10s});
    if (!reply) continue;
    if (auto* fresh = std::get_if<vc::New>(&*reply); fresh && fresh->report_failure()) ++failed;
  }
  flood.join();
  const std::string marker = "Client handler failed: Client could not randomize library";
  const auto whole = [&](const std::string& log) { return count_of(log, marker) >= 10; };
  std::string log = daemon_->stderr_text();
  for (const auto deadline = Clock::now() + 20s; !whole(log) && Clock::now() < deadline; log = daemon_->stderr_text())
    std::this_thread::sleep_for(50ms);
  std::printf("10 failed fillings of root beside uid 2222's flood: %zu of root's lines written, %zu lines in all\n",
              count_of(log, marker), count_of(log, "\n"));
  EXPECT_EQ(failed, 10);
  EXPECT_EQ(count_of(log, marker), 10u) << log.substr(0, 4000);
  EXPECT_NE(log.find("similar lines of client UID 2222 suppressed)"), std::string::npos) << log.substr(0, 4000);
}

// uid 3000 leaves 40 replies unread past their 10 s: with a descriptor
// limit of 4,096 each user may have 8 withdrawn replies watched (of 1,024
// in all), so 8 are withdrawn, the other 32 keep their places, and uid
// 3000's new connections are refused while it holds them; uid 1000 is
// served. Before, every one was withdrawn, and each stayed readable, and
// charged to the daemon, for as long as uid 3000 liked.
TEST_F(FairShare, HoardedWithdrawnRepliesAreBoundedForEachUser) {
  start_own("", {.log_filter = "warn", .max_descriptors = 4096});
  const int lib = library("libhoard.so");
  fill(lib, "hoard");
  HeldBy hoarder(3000, [&] { return open_connections(40, lib, false); });
  ASSERT_TRUE(hoarder.ready());
  const std::string stats = wait_for_statistics([](const std::string& line) {
    return statistic(line, "withdrawn").value_or(0) >= 8 &&
           statistic(line, "withdrawn").value_or(0) + statistic(line, "unread").value_or(0) == 40;
  });
  // Past the bound of all 40 (the oldest's 10 s and a second more).
  std::this_thread::sleep_for(1s);
  const std::string later = wait_for_statistics([](const std::string&) { return true; });
  std::printf("40 replies of uid 3000 unread past their bound: %llu withdrawn, %llu held with their places\n",
              static_cast<unsigned long long>(statistic(later, "withdrawn").value_or(0)),
              static_cast<unsigned long long>(statistic(later, "unread").value_or(0)));
  EXPECT_EQ(statistic(later, "withdrawn"), 8u) << stats << "\n" << later;
  EXPECT_EQ(statistic(later, "unread"), 32u) << later;
  EXPECT_EQ(as_user(3000, [&] { return found_with(lib, 4096, "hoard"); }), 10) << "uid 3000 was served again";
  EXPECT_EQ(as_user(kUser, [&] { return found_with(lib, 4096, "hoard"); }), 0) << "uid 1000";
  EXPECT_TRUE(daemon_->wait_for_stderr("Client UID 3000 leaves 8 withdrawn replies unread: closing new connections"))
      << daemon_->stderr_text();
  EXPECT_EQ(hoarder.release(), 0);
}

// Without the capability nothing is withdrawn, not even to make room: with
// a total of 100 (a descriptor limit of 200) full of unread replies, uid
// 1000 is refused and no reply is given up.
TEST_F(FairShare, WithoutTheCapabilityNoReplyIsWithdrawn) {
  start_own("", {.log_filter = "info", .max_descriptors = 200}, /*without_capabilities=*/true);
  const int lib = library("libnocap.so");
  fill(lib, "nocap");
  std::vector<std::unique_ptr<HeldBy>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<HeldBy>(7200 + i, [&] { return open_connections(60, lib, false); }));
    ASSERT_TRUE(holders.back()->ready());
  }
  const std::string stats = wait_for_statistics([](const std::string& line) {
    return statistic(line, "hits").value_or(0) + statistic(line, "rejected").value_or(0) >= 8 * 60;
  });
  EXPECT_EQ(statistic(stats, "unread"), 100u) << stats;
  EXPECT_EQ(as_user(kUser, [&] { return found_with(lib, 4096, "nocap"); }), 10) << "a reply was withdrawn";
  EXPECT_EQ(statistic(daemon_->statistics(), "withdrawn"), 0u);
  EXPECT_NE(daemon_->stderr_text().find("[INFO  Velmora] Unread replies cannot be withdrawn without CAP_SYS_RESOURCE"),
            std::string::npos)
      << "started by hand, the line is at info";
  for (auto& holder : holders) (void)holder->release();
}

// Started by systemd (INVOCATION_ID set), where the unit grants the
// capability, its loss is a warning that the default filter shows.
TEST_F(FairShare, LosingTheCapabilityUnderSystemdIsAWarning) {
  start_own("", {.log_filter = "warn", .environment = {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}},
            /*without_capabilities=*/true);
  EXPECT_TRUE(daemon_->wait_for_stderr(
      "[WARN  Velmora] Unread replies cannot be withdrawn without CAP_SYS_RESOURCE: each is held until its client "
      "takes it or closes\n"))
      << daemon_->stderr_text();
}

}  // namespace
}  // namespace velmora::test
