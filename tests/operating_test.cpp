// Operating the real vrel_cached in its sandbox: the statistics on SIGUSR1,
// readiness, socket activation, copy rotation, one daemon at a time, the
// command line, and start-up with the standard descriptors closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.hpp>

#include "support/as_nobody.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/unit_capabilities.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
namespace vc = velmora::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRequest = 1, kNew = 2, kFound = 3, kNoFile = 4;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A listening socket at the daemon's path, as systemd's socket unit makes it.
int listen_like_systemd() {
  ::unlink(kSocketPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = unix_address(kSocketPath);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::chmod(kSocketPath, 0666) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ino_t inode_of(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 ? st.st_ino : 0;
}

// The first byte of the daemon's reply on `fd`, waiting at most 10 s; any
// descriptor that came with it is closed.
int reply_tag(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return -1;
  Received reply = receive_with_fds(fd);
  close_all(reply.fds);
  return reply.data.empty() ? -1 : reply.data[0];
}

// Sends `signal_number` to every thread of `pid` directly, as tgkill does.
void signal_every_thread(pid_t pid, int signal_number) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    ::syscall(SYS_tgkill, pid, std::stoi(task.path().filename().string()), signal_number);
}

std::string line(const std::string& figures) { return "[INFO  Velmora] Statistics: " + figures; }

// Takes " peak_sessions=P" out of a statistics line; P, or -1 without it.
// Sessions that follow one another overlap by chance for a moment (the
// client has its answer before the session has ended), so tests check only
// that the peak is at least one.
int take_peak(std::string& stats) {
  const std::string name = " peak_sessions=";
  const std::size_t at = stats.find(name);
  if (at == std::string::npos) return -1;
  const std::size_t end = stats.find(' ', at + 1);
  const int peak = std::stoi(stats.substr(at + name.size(), end - at - name.size()));
  stats.erase(at, end - at);
  return peak;
}

const std::string kAllZero =
    "entries=0 bytes=0 hits=0 misses=0 fills=0 fill_failures=0 nofile=0 evictions=0 replacements=0 "
    "sessions=0 peak_sessions=0 connections=0 rejected=0 errors=0 unread=0 withdrawn=0 "
    "prepared=0 randomized=0 plain=0 prepare_failures=0 queued=0";

class Operating : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    fs::remove_all(kConfigPath);
    write_file(kConfigPath, "");
  }

  void start(DaemonProcess::Options options = {}) {
    daemon_ = std::make_unique<DaemonProcess>(std::move(options));
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  // Asks for the statistics once; the line that answers.
  std::string statistics() {
    std::string line = daemon_->statistics();
    return line.empty() ? "<no statistics line>" : line;
  }

  // Asks until the line holds `part` (sessions end a moment after their
  // clients have their answer), or 10 s pass; the last line.
  std::string statistics_once(const std::string& part) {
    std::string last;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      last = statistics();
      if (last.find(part) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  std::string library(const std::string& name, const std::string& contents = "library bytes") {
    return scratch_library(name, contents);
  }

  static int open_library(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  // What the library hands back for `path`, asked as root or as uid 65534:
  // "Found", "NoFile", "New" (the filling is then reported failed) or what
  // went wrong.
  static std::string ask(const std::string& path, bool root) {
    auto body = [&]() -> std::string {
      int fd = open_library(path);
      auto reply = vc::request(fd);
      ::close(fd);
      if (!reply) return "error: " + reply.error().message();
      if (std::holds_alternative<vc::Found>(*reply)) return "Found";
      if (std::holds_alternative<vc::NoFile>(*reply)) return "NoFile";
      (void)std::get<vc::New>(*reply).report_failure();
      return "New";
    };
    // The answer travels back as the child's report.
    return root ? body() : as_nobody(body);
  }

  // Fills the daemon's copy of `path` as root.
  static void fill(const std::string& path, const std::string& prepared = "prepared copy") {
    int fd = open_library(path);
    auto reply = vc::request(fd);
    ::close(fd);
    ASSERT_TRUE(reply) << reply.error().message();
    auto* fresh = std::get_if<vc::New>(&*reply);
    ASSERT_NE(fresh, nullptr) << "expected New, got reply " << reply->index();
    ASSERT_EQ(::write(fresh->module_file(), prepared.data(), prepared.size()),
              static_cast<ssize_t>(prepared.size()));
    auto reported = fresh->report_success(4096);
    ASSERT_TRUE(reported) << reported.error().message();
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

// ---------------------------------------------------------------------------
// Statistics

TEST_F(Operating, StatisticsCountKnownTrafficWhateverTheLogFilter) {
  VELMORA_REQUIRE_OTHER_USERS();  // a client that may not fill
  for (std::optional<std::string> filter : {std::optional<std::string>(), std::optional<std::string>("off")}) {
    SCOPED_TRACE(filter ? "VELMORA_LOG=" + *filter : "VELMORA_LOG unset");
    start({.log_filter = filter});
    EXPECT_EQ(statistics(), line(kAllZero));

    const std::string first = library("libfirst.so"), second = library("libsecond.so");
    fill(first, std::string(1000, 'a'));                       // a fill
    fill(second, std::string(24, 'b'));                        // a fill
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(first, true), "Found");  // three hits
    EXPECT_EQ(ask(library("librefused.so"), false), "NoFile");  // a refusal
    EXPECT_EQ(ask(library("libfailed.so"), true), "New");       // a failed fill
    int bare = connect_to_daemon();                             // a request without descriptor
    ASSERT_GE(bare, 0);
    ASSERT_EQ(::write(bare, &kRequest, 1), 1);
    EXPECT_EQ(read_to_end(bare), "");
    ::close(bare);

    // The last session is counted as an error before it ends.
    std::string stats = statistics_once(" sessions=0 ");
    EXPECT_GE(take_peak(stats), 1) << stats;
    EXPECT_EQ(stats, line("entries=2 bytes=1024 hits=3 misses=4 fills=2 fill_failures=1 nofile=1 "
                          "evictions=0 replacements=0 sessions=0 connections=8 rejected=0 errors=2 unread=0 withdrawn=0 "
    "prepared=0 randomized=0 plain=0 prepare_failures=0 queued=0"));
    daemon_.reset();
  }
}

TEST_F(Operating, StatisticsCountAnEvictionAndAReplacement) {
  write_file(kConfigPath, "max_cache_entries = 1\n");
  start({.log_filter = "off"});
  const std::string first = library("libevicted.so"), second = library("libchanged.so");
  fill(first);
  fill(second);  // evicts the first
  // The second library changes: its copy is replaced by a fresh one.
  timespec times[2] = {{0, UTIME_NOW}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, second.c_str(), times, 0), 0);
  fill(second);
  std::string stats = statistics_once("sessions=0 ");
  EXPECT_GE(take_peak(stats), 1) << stats;
  EXPECT_EQ(stats, line("entries=1 bytes=13 hits=0 misses=3 fills=3 fill_failures=0 nofile=0 evictions=1 "
                        "replacements=1 sessions=0 connections=3 rejected=0 errors=0 unread=0 withdrawn=0 "
    "prepared=0 randomized=0 plain=0 prepare_failures=0 queued=0"));
}

// The signals go to the process and to each of its threads directly, while
// one client fills and another has not yet sent its request: neither notices.
TEST_F(Operating, SignalsNeverDisturbASession) {
  start();
  const std::string lib = library("libsignals.so");

  int pending = connect_to_daemon();  // its session waits for the request
  ASSERT_GE(pending, 0);
  int fd = open_library(lib);
  auto reply = vc::request(fd);  // this one is filling
  ::close(fd);
  ASSERT_TRUE(reply) << reply.error().message();
  auto* filling = std::get_if<vc::New>(&*reply);
  ASSERT_NE(filling, nullptr);

  // SIGUSR1 asks for statistics, SIGHUP reloads the (unchanged) file.
  for (int i = 0; i < 5; ++i) {
    statistics();
    signal_every_thread(daemon_->pid(), SIGUSR1);
    signal_every_thread(daemon_->pid(), SIGHUP);
  }
  // Both sessions are there after the signals (the waiting one's may have
  // started after the first of them: its connection is accepted on its own
  // time).
  EXPECT_NE(statistics_once("sessions=2 ").find("sessions=2 "), std::string::npos);

  const std::string prepared = "filled while signalled";
  ASSERT_EQ(::write(filling->module_file(), prepared.data(), prepared.size()),
            static_cast<ssize_t>(prepared.size()));
  auto reported = filling->report_success(64);
  ASSERT_TRUE(reported) << reported.error().message();

  int library_fd = open_library(lib);
  const std::uint8_t tag[] = {kRequest};
  const int fds[] = {library_fd};
  ASSERT_EQ(send_with_fds(pending, tag, fds), 1);
  ::close(library_fd);
  EXPECT_EQ(reply_tag(pending), kFound);
  ::close(pending);

  EXPECT_NE(statistics_once("sessions=0 ").find("fills=1 fill_failures=0 nofile=0"), std::string::npos);
  const std::string log = daemon_->stderr_text();
  EXPECT_EQ(log.find("[WARN"), std::string::npos) << log;
  EXPECT_NE(statistics().find("hits=1 "), std::string::npos);
  EXPECT_EQ(ask(lib, true), "Found");
}

// ---------------------------------------------------------------------------
// Reload

// SIGHUP applies the edited file to the running daemon, with its info line
// even under a filter of errors only: the copies within the new limit stay
// Found without a refill, and a file that no longer parses keeps the
// running limits.
TEST_F(Operating, ReloadAppliesTheFileAndKeepsTheCopiesWithinIt) {
  write_file(kConfigPath, "max_cache_entries = 3\n");
  start({.log_filter = "error"});
  const std::string first = library("libone.so"), second = library("libtwo.so"), third = library("libthree.so");
  fill(first);
  fill(second);
  fill(third);

  write_file(kConfigPath, "max_cache_entries = 2\n");
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  const std::string reloaded = std::string("[INFO  Velmora] Reloaded config file ") + kConfigPath +
                               ": max_cache_entries 3 -> 2 (1 entry evicted)\n";
  ASSERT_TRUE(daemon_->wait_for_stderr(reloaded)) << daemon_->stderr_text();
  EXPECT_EQ(ask(second, true), "Found");
  EXPECT_EQ(ask(third, true), "Found");
  std::string stats = statistics_once("sessions=0 ");
  EXPECT_NE(stats.find("entries=2 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("fills=3 "), std::string::npos) << "no copy was filled again: " << stats;
  EXPECT_NE(stats.find("evictions=1 "), std::string::npos) << stats;

  write_file(kConfigPath, "max_cache_entries = 1\nmax_cache_entries = 1\n");
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_stderr(std::string("[ERROR Velmora] Could not reload config file ") + kConfigPath +
                                       ": duplicate field `max_cache_entries` at line 2 column 21; keeping the "
                                       "running configuration\n"))
      << daemon_->stderr_text();
  EXPECT_EQ(ask(second, true), "Found") << "the running limit of 2 still holds";
  EXPECT_EQ(ask(third, true), "Found");
}

// ---------------------------------------------------------------------------
// Readiness and socket activation

// A datagram socket bound to a NOTIFY_SOCKET value (a path, or "@" and an
// abstract name that may fill all of sun_path), or -1.
int bind_notify_socket(const std::string& name) {
  const bool abstract = name.front() == '@';
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t used = abstract ? name.size() : name.size() + 1;
  if (used > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fills the queue of the socket bound to `name` with "filler" datagrams, so
// that a further send to it blocks; the senders, to be closed by the caller.
std::vector<int> fill_notify_queue(int notify) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  ::getsockname(notify, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> senders;
  // Each sender may run out of its own send buffer first: the queue is full
  // once a fresh sender cannot send one datagram.
  for (int s = 0; s < 256; ++s) {
    int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    senders.push_back(sender);
    int sent = 0;
    while (::sendto(sender, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) == 6)
      ++sent;
    if (sent == 0) break;
  }
  return senders;
}

// READY=1 goes out only once the socket is there with mode 0666: with the
// notify socket's queue full, the daemon blocks in that send, and the
// socket must be ready by then.
TEST_F(Operating, ReadyIsSentOnceTheSocketIsThereWithItsMode) {
  const std::string pid = std::to_string(::getpid());
  const std::string longest = "@velmora-notify-" + pid + "-";
  const std::string cases[] = {
      sandbox_scratch() + "/notify",
      "@velmora-notify-" + pid,
      longest + std::string(108 - longest.size(), 'x'),  // 107 bytes after "@": all of sun_path
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    ::unlink(name.c_str());
    int notify = bind_notify_socket(name);
    ASSERT_GE(notify, 0) << std::strerror(errno);
    std::vector<int> senders = fill_notify_queue(notify);
    ::unlink(kSocketPath);

    DaemonProcess daemon({.log_filter = "warn", .environment = {{"NOTIFY_SOCKET", name}}});
    // The daemon is ready, and blocked in its send or about to be.
    ASSERT_TRUE(daemon.wait_until_serving()) << "the socket never got its mode before READY=1";
    struct stat st {};
    ASSERT_EQ(::lstat(kSocketPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // Then the queue is drained, and READY=1 arrives after the fillers.
    std::string message;
    for (;;) {
      pollfd p{notify, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "READY=1 never came";
      char buffer[64] = {};
      ASSERT_GT(::recv(notify, buffer, sizeof buffer, 0), 0);
      message = buffer;
      if (message != "filler") break;
    }
    EXPECT_EQ(message, "READY=1");
    char rest[64];
    EXPECT_EQ(::recv(notify, rest, sizeof rest, MSG_DONTWAIT), -1) << "sent more than once";
    // A daemon that systemd started (NOTIFY_SOCKET) and that lacks
    // CAP_SYS_RESOURCE (a build as a user without it) warns of that; nothing
    // else is written.
    std::string written = daemon.stderr_text();
    const std::string no_capability =
        "[WARN  Velmora] Unread replies cannot be withdrawn without CAP_SYS_RESOURCE: each is held until its "
        "client takes it or closes\n";
    if (written.rfind(no_capability, 0) == 0) written.erase(0, no_capability.size());
    EXPECT_EQ(written, "");
    for (int sender : senders) ::close(sender);
    ::close(notify);
  }
}

// The next datagram on `notify`, waiting up to 10 s; empty on time-out.
std::string next_notification(int notify) {
  pollfd p{notify, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "";
  char buffer[256] = {};
  return ::recv(notify, buffer, sizeof buffer - 1, 0) > 0 ? std::string(buffer) : std::string();
}

// systemd shows the unit as reloading between RELOADING=1 and READY=1; the
// daemon says both, in that order, whether the file applies or not.
TEST_F(Operating, ReloadIsAnnouncedAndEndedToSystemd) {
  const std::string name = sandbox_scratch() + "/notify-reload";
  ::unlink(name.c_str());
  int notify = bind_notify_socket(name);
  ASSERT_GE(notify, 0) << std::strerror(errno);
  start({.log_filter = "off", .environment = {{"NOTIFY_SOCKET", name}}});
  ASSERT_EQ(next_notification(notify), "READY=1");
  const char* files[] = {"max_cache_entries = 4\n", "max_cache_entries = [\n"};
  for (const char* contents : files) {
    SCOPED_TRACE(contents);
    write_file(kConfigPath, contents);
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    EXPECT_EQ(next_notification(notify), "RELOADING=1");
    EXPECT_EQ(next_notification(notify), "READY=1");
  }
  ::close(notify);
}

// A relative NOTIFY_SOCKET is not used, even where it would resolve.
TEST_F(Operating, RelativeNotifySocketIsIgnoredWithAWarning) {
  const std::string directory = sandbox_scratch() + "/relative";
  fs::create_directories(directory);
  const fs::path previous = fs::current_path();
  fs::current_path(directory);  // the daemon's working directory too
  int notify = bind_notify_socket("notify");
  ASSERT_GE(notify, 0);
  start({.environment = {{"NOTIFY_SOCKET", "notify"}}});
  fs::current_path(previous);
  EXPECT_TRUE(daemon_->wait_for_stderr(
      "[WARN  Velmora] Could not notify systemd: NOTIFY_SOCKET=notify is neither an absolute path nor an "
      "abstract name\n"));
  char buffer[64];
  EXPECT_EQ(::recv(notify, buffer, sizeof buffer, MSG_DONTWAIT), -1) << "the relative path was used";
  ::close(notify);
}

TEST_F(Operating, InheritedSocketIsUsedAsItIs) {
  int listener = listen_like_systemd();
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::chmod(kSocketPath, 0660), 0);  // not the daemon's to change
  const ino_t inode = inode_of(kSocketPath);
  const std::string lib = library("libactivated.so");

  // A client that connected and sent its request before the daemon started.
  int early = connect_to_daemon();
  ASSERT_GE(early, 0);
  int library_fd = open_library(lib);
  const std::uint8_t tag[] = {kRequest};
  const int fds[] = {library_fd};
  ASSERT_EQ(send_with_fds(early, tag, fds), 1);
  ::close(library_fd);

  DaemonProcess daemon({.log_filter = "off", .listen_fd = listener});
  ::close(listener);
  EXPECT_EQ(reply_tag(early), kNew);
  ::close(early);  // an abandoned filling

  const std::string after = library("libafter.so");
  fill(after);
  EXPECT_EQ(ask(after, true), "Found");
  struct stat st {};
  ASSERT_EQ(::lstat(kSocketPath, &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(Operating, SocketsMeantForAnotherProcessAreIgnored) {
  int listener = listen_like_systemd();
  ASSERT_GE(listener, 0);
  const ino_t inode = inode_of(kSocketPath);
  DaemonProcess daemon({.log_filter = "off", .listen_fd = listener, .listen_pid_of_another = true});
  ::close(listener);
  // The usual set-up: a socket of its own in place of the other one.
  ASSERT_TRUE(daemon.wait_until_serving());
  EXPECT_NE(inode_of(kSocketPath), inode);
  fill(library("libown.so"));
}

TEST_F(Operating, InheritedDescriptorThatIsNoListeningUnixStreamSocketEndsTheStart) {
  struct Case {
    const char* name;
    std::function<int()> make;
    const char* report;
    const char* listen_fds = "1";
  };
  const Case cases[] = {
      {"two sockets announced", listen_like_systemd,
       "Error: systemd passed LISTEN_FDS=2; vrel_cached takes exactly one listening socket\n", "2"},
      {"a count that is no number", listen_like_systemd,
       "Error: systemd passed LISTEN_FDS=one; vrel_cached takes exactly one listening socket\n", "one"},
      {"a regular file", [] { return ::open(kConfigPath, O_RDONLY | O_CLOEXEC); },
       "Error: Descriptor 3 from systemd is not a listening Unix stream socket\n"
       "    caused by: system error 88 (ENOTSOCK): Socket operation on non-socket\n"},
      {"a stream socket that does not listen",
       [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); },
       "Error: Descriptor 3 from systemd is not a listening Unix stream socket\n"},
      {"a datagram socket", [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); },
       "Error: Descriptor 3 from systemd is not a listening Unix stream socket\n"},
      {"a listening TCP socket",
       [] {
         int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ::listen(fd, 1);
         return fd;
       },
       "Error: Descriptor 3 from systemd is not a listening Unix stream socket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.make();
    ASSERT_GE(fd, 0);
    DaemonProcess daemon({.environment = {{"LISTEN_FDS", c.listen_fds}}, .listen_fd = fd});
    ::close(fd);
    EXPECT_EQ(daemon.wait_for_exit(), 1);
    EXPECT_EQ(daemon.stderr_text(), c.report);
  }
}

// ---------------------------------------------------------------------------
// Copy rotation

TEST_F(Operating, CopiesExpireOnlyWithAnAge) {
  VELMORA_REQUIRE_OTHER_USERS();  // a client that may not fill
  for (bool age : {true, false}) {
    SCOPED_TRACE(age ? "max_copy_age = 2" : "no max_copy_age");
    write_file(kConfigPath, age ? "max_copy_age = 2\n" : "");
    start({.log_filter = "off"});
    const std::string lib = library(age ? "librotated.so" : "libkept.so");
    fill(lib);
    const auto filled = Clock::now();
    EXPECT_EQ(ask(lib, false), "Found");

    std::this_thread::sleep_until(filled + 2700ms);
    if (age) {
      EXPECT_EQ(ask(lib, false), "NoFile") << "a fresh entry took the key; only root fills it";
      fill(lib, "the second layout");
      EXPECT_EQ(ask(lib, false), "Found");
      EXPECT_NE(statistics_once("sessions=0 ").find("fills=2 fill_failures=0 nofile=1 evictions=0 replacements=1"),
                std::string::npos);
    } else {
      EXPECT_EQ(ask(lib, false), "Found");
      EXPECT_EQ(ask(lib, true), "Found");
    }
    daemon_.reset();
  }
}

TEST_F(Operating, ExpiredCopyThatNobodyAsksForLeavesAtTheNextLookup) {
  VELMORA_REQUIRE_OTHER_USERS();  // a client that may not fill
  write_file(kConfigPath, "max_copy_age = 2\n");
  start({.log_filter = "off"});
  // A daemon that is serving holds every descriptor it keeps while idle.
  const std::size_t idle = daemon_->open_fd_count();
  fill(library("libreplaced.so"));
  const auto filled = Clock::now();
  EXPECT_EQ(daemon_->wait_for_fd_count(idle + 1), idle + 1) << "the copy's memory file";

  std::this_thread::sleep_until(filled + 2700ms);
  EXPECT_EQ(ask(library("libother.so"), false), "NoFile");
  EXPECT_EQ(daemon_->wait_for_fd_count(idle), idle) << "the expired copy's memory file is closed";
  std::string stats = statistics_once("sessions=0 ");
  EXPECT_GE(take_peak(stats), 1) << stats;
  EXPECT_EQ(stats, line("entries=0 bytes=0 hits=0 misses=2 fills=1 fill_failures=0 nofile=1 evictions=1 "
                        "replacements=0 sessions=0 connections=2 rejected=0 errors=0 unread=0 withdrawn=0 "
    "prepared=0 randomized=0 plain=0 prepare_failures=0 queued=0"));
}

// ---------------------------------------------------------------------------
// One daemon at a time, and the command line

TEST_F(Operating, SecondDaemonLeavesTheRunningOneAlone) {
  start({.log_filter = "off"});
  const ino_t inode = inode_of(kSocketPath);
  DaemonProcess second({.log_filter = "off"});
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Error: Another vrel_cached (pid " + std::to_string(daemon_->pid()) +
                                      ") is running: it holds /run/vrel_cached/lock\n");
  EXPECT_EQ(inode_of(kSocketPath), inode);
  const std::string lib = library("libfirst.so");
  fill(lib);
  EXPECT_EQ(ask(lib, true), "Found");

  // Once the first is gone, however it went, the next one starts.
  daemon_.reset();
  start({.log_filter = "off"});
}

// Whichever of two daemons started at once takes the lock serves; the other
// ends with the report, leaving the socket alone. An earlier version's 0644
// file at its old place, and one in the lock's directory, change nothing.
// (150 tries: about 1 s. Under ThreadSanitizer every daemon that exits
// sleeps 1 s first, its atexit_sleep_ms; there its code is what is checked,
// in 10 tries.)
TEST_F(Operating, TwoDaemonsStartedTogetherNeverBothRun) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kTries = 10;
#else
  constexpr int kTries = 150;
#endif
  write_file("/run/vrel_cache.lock", "1\n");
  ASSERT_EQ(::chmod("/run/vrel_cache.lock", 0644), 0);
  ASSERT_EQ(::mkdir(kLockDirectory, 0700), 0);
  write_file(kLockPath, "1\n");
  ASSERT_EQ(::chmod(kLockPath, 0644), 0);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    DaemonProcess first({.log_filter = "off"}), second({.log_filter = "off"});
    DaemonProcess* daemons[] = {&first, &second};
    // Both running would leave this loop only at its bound.
    int loser = -1;
    std::optional<int> status;
    for (auto deadline = Clock::now() + 20s; loser < 0 && Clock::now() < deadline;)
      for (int i = 0; i < 2 && loser < 0; ++i)
        if ((status = daemons[i]->wait_for_exit(1ms))) loser = i;
    ASSERT_GE(loser, 0) << "both daemons kept running";
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(daemons[loser]->stderr_text().starts_with("Error: Another vrel_cached")) << daemons[loser]->stderr_text();
    DaemonProcess& winner = *daemons[1 - loser];
    ASSERT_TRUE(winner.wait_until_serving()) << winner.stderr_text();
    EXPECT_EQ(winner.stderr_text(), "");
  }
}

// What the file holds decides nothing: neither pid 1 (a daemon that was
// pid 1 of its namespace) nor the pid of a live program that is called
// vrel_cached stops a start.
TEST_F(Operating, NoPidInTheLockFileStopsAStart) {
  const std::string impostor = sandbox_scratch() + "/vrel_cached";
  fs::copy_file("/bin/sleep", impostor, fs::copy_options::overwrite_existing);
  const pid_t running = ::fork();
  if (running == 0) {
    ::execl(impostor.c_str(), "vrel_cached", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(running, 0);
  ASSERT_EQ(::mkdir(kLockDirectory, 0700), 0);
  for (const pid_t named : {pid_t{1}, running}) {
    SCOPED_TRACE("pid " + std::to_string(named));
    write_file(kLockPath, std::to_string(named) + "\n");
    start({.log_filter = "off"});
    EXPECT_EQ(daemon_->stderr_text(), "");
    daemon_.reset();
  }
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// Anything but a directory of root's own at the lock's place is refused
// with the reason, and never followed: a start loop under Restart= at
// least says why. The one link followed is one that only root could have
// put there (as systemd does for a preserved runtime directory of a dynamic
// user), and its target is checked like the directory itself.
TEST_F(Operating, UnfitLockDirectoryIsRefusedAndNeverFollowed) {
  const std::string elsewhere = sandbox_scratch() + "/elsewhere";
  const auto link_to_elsewhere = [&] {
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, kLockDirectory);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"root's symbolic link in a directory that others may write to",
       [&] {
         link_to_elsewhere();
         ASSERT_EQ(::chmod("/run", 01777), 0);
       },
       "a symbolic link"},
      {"a regular file", [] { write_file(kLockDirectory, ""); }, "no directory"},
      {"root's own, open to others", [] { ASSERT_EQ(::mkdir(kLockDirectory, 0755), 0); },
       "owner uid 0, mode 0755"},
  };
  // Where uid 65534 exists (not in a user namespace of one uid).
  if (::velmora::test::sandbox_lacks_other_users().empty())
    cases.push_back({"another user's symbolic link to a private directory",
                     [&] {
                       link_to_elsewhere();
                       ASSERT_EQ(::lchown(kLockDirectory, 65534, 65534), 0);
                     },
                     "a symbolic link"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod("/run", 0755), 0);
    fs::remove_all(kLockDirectory);
    const mode_t previous = ::umask(0);
    c.make();
    ::umask(previous);
    DaemonProcess refused({.log_filter = "off"});
    EXPECT_EQ(refused.wait_for_exit(), 1);
    EXPECT_EQ(refused.stderr_text(), "Error: Could not lock /run/vrel_cached/lock\n    caused by: "
                                     "/run/vrel_cached is not a directory of uid 0's own (" +
                                         c.reason + ")\n");
    EXPECT_FALSE(fs::exists(elsewhere + "/lock")) << "the link was followed";
  }
  ASSERT_EQ(::chmod("/run", 0755), 0);

  // Root's link, in root's /run, to root's private directory.
  fs::remove_all(kLockDirectory);
  link_to_elsewhere();
  start({.log_filter = "off"});
  EXPECT_TRUE(fs::is_regular_file(elsewhere + "/lock")) << "the link was not followed";
  daemon_.reset();
  fs::remove_all(elsewhere);

  fs::remove_all(kLockDirectory);
  start({.log_filter = "off"});
  struct stat status {};
  ASSERT_EQ(::lstat(kLockDirectory, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "made private";
}

// Whatever the umask, the lock's directory and file that the daemon makes
// are 0700 and 0600, so that the daemon, run as the unit runs it (without
// CAP_DAC_OVERRIDE), can use them at this start and the next: a umask that
// takes the owner's bits would otherwise leave a directory or file that
// stops every later start.
TEST_F(Operating, UmaskTakesNothingFromTheLocksPlace) {
  for (const mode_t mask : {mode_t{0777}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(kLockDirectory);
    for (int start_number = 0; start_number < 2; ++start_number) {
      start({.log_filter = "off",
             .umask = mask,
             .capability_bounding_set = unit_capability_bounding_set(VELMORA_SERVICE_UNIT)});
      EXPECT_EQ(daemon_->stderr_text(), "");
      daemon_.reset();
    }
    struct stat status {};
    ASSERT_EQ(::lstat(kLockDirectory, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(kLockPath, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

// A start that fails while nobody reads its standard error (a pipe full
// before its first line) still ends: the lines and the report queued for
// the stalled reader hold the exit up for a second at most.
TEST_F(Operating, FailedStartEndsThoughNobodyReadsStandardError) {
  fs::remove(kConfigPath);  // a warning first
  ASSERT_EQ(::mkdir(kLockDirectory, 0755), 0);  // refused
  DaemonProcess failed({.log_filter = "warn", .stderr_pipe_filled = true});
  EXPECT_EQ(failed.wait_for_exit(), 1) << "the failed start waits for its reader";
}

// Without a thread for the log's writer the daemon does not start: it says
// why and exits. (The default thread stack, 1 GiB here, does not fit the
// 512 MiB of address space; the lock's place is unfit, should a thread
// start after all.)
TEST_F(Operating, NoThreadForTheLogIsAStartUpError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit to set the limits";
  ASSERT_EQ(::mkdir(kLockDirectory, 0755), 0);
  Outcome run = run_program("/usr/bin/prlimit", {"--stack=1073741824", "--as=536870912", "--", VRELCACHED_PATH});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Could not start the log's writer thread\n"
            "    caused by: system error 11 (EAGAIN): Resource temporarily unavailable\n");
}

TEST_F(Operating, HelpAndVersionAnswerWithoutStarting) {
  fs::remove(kSocketPath);
  fs::remove(kLockPath);
  Outcome version = vrel_cached({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vrel_cached " VELMORA_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
  Outcome help = vrel_cached({"--help", "--version"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vrel_cached [--help | --version | --check-config [FILE]]\n"))
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(fs::exists(kSocketPath));
  EXPECT_FALSE(fs::exists(kLockPath));

  // Any other argument is ignored.
  start({.log_filter = "off", .arguments = {"--verbose", "extra"}});
}

// What a reload's ExecReload= runs first: silent success, or status 1 and
// the reason; nothing is started either way.
TEST_F(Operating, CheckConfigSaysWhyAFileIsUnfit) {
  fs::remove(kSocketPath);
  const std::string broken = sandbox_scratch() + "/broken.conf";
  write_file(broken, "max_cache_entries = 1\nmax_cache_entries = 2\n");
  const std::string fifo = sandbox_scratch() + "/fifo.conf";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string listed = sandbox_scratch() + "/listed.conf", relative = sandbox_scratch() + "/relative.conf";
  write_file(listed, "prepare = [\"/usr/lib/*.so*\"]\nprepare_min_size = 8192\n");
  write_file(relative, "prepare = [\"lib/*.so\"]\n");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"the configuration file, fit", {"--check-config"}, 0, ""},
      {"a file named, fit", {"--check-config", kConfigPath}, 0, ""},
      {"a duplicate setting",
       {"--check-config", broken},
       1,
       "Could not read config file " + broken + ": duplicate field `max_cache_entries` at line 2 column 21\n"},
      {"a list to prepare, fit", {"--check-config", listed}, 0, ""},
      {"a relative glob", {"--check-config", relative}, 1,
       "Could not read config file " + relative +
           ": invalid value: string \"lib/*.so\", expected an absolute path glob for key `prepare` at line 1 column "
           "12\n"},
      {"a FIFO that no one writes", {"--check-config", fifo}, 1,
       "Could not read config file " + fifo + ": a FIFO, not a regular file\n"},
      {"no file", {"--check-config", sandbox_scratch() + "/absent.conf"}, 1,
       "Could not read config file " + sandbox_scratch() +
           "/absent.conf: No such file or directory (os error 2)\n"},
  };
  write_file(kConfigPath, "max_cache_size = 1024\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome checked = vrel_cached(c.arguments);
    EXPECT_EQ(checked.status, c.status);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err, c.err);
  }
  EXPECT_FALSE(fs::exists(kSocketPath)) << "a check started a daemon";
}

// A FIFO at the configuration path holds up neither the start nor a reload:
// both read it as an unreadable file, and the daemon goes on serving.
TEST_F(Operating, FifoAtTheConfigPathIsAnUnreadableFile) {
  write_file(kConfigPath, "max_cache_entries = 5\n");
  start({.log_filter = "warn"});
  const std::string lib = library("libserved.so");
  fill(lib);
  fs::remove(kConfigPath);
  ASSERT_EQ(::mkfifo(kConfigPath, 0600), 0);
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_stderr(std::string("[ERROR Velmora] Could not reload config file ") + kConfigPath +
                                       ": a FIFO, not a regular file; keeping the running configuration\n"))
      << daemon_->stderr_text();
  EXPECT_EQ(ask(lib, true), "Found");
  VELMORA_REQUIRE_OTHER_USERS();
  EXPECT_EQ(ask(lib, false), "Found");

  daemon_.reset();
  start({.log_filter = "warn"});
  EXPECT_TRUE(daemon_->wait_for_stderr(std::string("[WARN  Velmora] Could not read config file ") + kConfigPath +
                                       ": a FIFO, not a regular file\n"))
      << daemon_->stderr_text();
  EXPECT_EQ(ask(lib, true), "New");
}

// ---------------------------------------------------------------------------
// Start-up hygiene and the filter's letter

TEST_F(Operating, StartedWithStandardDescriptorsClosedNoClientReceivesALogLine) {
  start({.close_standard = true});
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon_->pid()) + "/fd/" + std::to_string(fd)),
              "/dev/null");
  }
  // Clients held open while others make the daemon log warnings.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to_daemon());
  for (int i = 0; i < 5; ++i) {
    int fd = connect_to_daemon();
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(ask(library("libquiet.so"), true), "New");  // reported failed: more warnings
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
}

TEST_F(Operating, EmptyLevelPartWarnsAndLeavesErrorsOnly) {
  fs::remove_all(kConfigPath);  // a warning that errors-only drops
  start({.log_filter = "Velmora="});
  int fd = connect_to_daemon();  // and a failed session, another warning
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_EQ(daemon_->stderr_text(200ms), "warning: invalid logging spec '', ignoring it\n");
}

}  // namespace
}  // namespace velmora::test
