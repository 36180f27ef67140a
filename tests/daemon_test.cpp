// The real vrel_cached, started on its fixed paths inside a private mount
// namespace: start-up, logging, the socket file and bad clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kConfigPath = "/etc/kestrune/vrel_cached.conf";
constexpr const char* kSocketPath = "/run/vrel_cache";

int connect_to_daemon() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocketPath);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the daemon closes its end; what it sent.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    fs::remove_all("/etc/kestrune");
  }
};

TEST_F(Daemon, MissingConfigIsOneWarningAndTheDaemonServes) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.wait_until_serving());
  EXPECT_EQ(daemon.stderr_text(200ms),
            "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: "
            "No such file or directory (os error 2)\n");
}

TEST_F(Daemon, ConfigFallbacks) {
  struct Case {
    const char* name;
    bool directory;       // a directory at the configuration path
    const char* contents;  // else this file
    std::string expected_log;
  };
  const Case cases[] = {
      {"empty file", false, "", ""},
      {"both limits", false, "max_cache_size = 1024\nmax_cache_entries = 10\n", ""},
      {"directory", true, nullptr,
       "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: "
       "Is a directory (os error 21)\n"},
      {"negative value", false, "max_cache_size = -1\n",
       "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: invalid value: "
       "integer `-1`, expected an unsigned 64-bit integer for key `max_cache_size` at line 1 column 18\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/etc/kestrune");
    if (c.directory)
      fs::create_directories(kConfigPath);
    else
      write_file(kConfigPath, c.contents);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.wait_until_serving());
    EXPECT_EQ(daemon.stderr_text(200ms), c.expected_log);
  }
}

TEST_F(Daemon, LogFilterEmptyOrOffSilencesTheWarning) {
  for (const char* filter : {"", "off", "OFF"}) {
    SCOPED_TRACE(std::string("VELMORA_LOG=") + filter);
    DaemonProcess daemon({.log_filter = filter});
    ASSERT_TRUE(daemon.wait_until_serving());
    EXPECT_EQ(daemon.stderr_text(200ms), "");
  }
}

TEST_F(Daemon, SocketIsWorldWritableWhateverTheUmask) {
  write_file(kConfigPath, "");
  DaemonProcess daemon({.log_filter = std::nullopt, .umask = 077});
  ASSERT_TRUE(daemon.wait_until_serving());
  struct stat st {};
  ASSERT_EQ(::stat(kSocketPath, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(Daemon, WhateverStandsAtTheSocketPathIsReplaced) {
  write_file(kConfigPath, "");
  {
    DaemonProcess earlier;  // leaves its socket file behind when killed
    ASSERT_TRUE(earlier.wait_until_serving());
  }
  ASSERT_TRUE(fs::is_socket(kSocketPath));
  {
    DaemonProcess daemon;
    EXPECT_TRUE(daemon.wait_until_serving());
  }
  fs::remove(kSocketPath);
  write_file(kSocketPath, "a regular file");
  DaemonProcess daemon;
  EXPECT_TRUE(daemon.wait_until_serving());
  EXPECT_TRUE(fs::is_socket(kSocketPath));
  EXPECT_EQ(daemon.stderr_text(100ms), "");
}

TEST_F(Daemon, DirectoryAtTheSocketPathEndsWithTheExitReport) {
  write_file(kConfigPath, "");
  fs::create_directories(kSocketPath);
  DaemonProcess daemon;
  EXPECT_EQ(daemon.wait_for_exit(), 1);
  EXPECT_EQ(daemon.stderr_text(),
            "Error: system error 98 (EADDRINUSE): Address already in use\n");
}

TEST_F(Daemon, ClientThatClosesAtOnceIsLoggedAndServingGoesOn) {
  write_file(kConfigPath, "");
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.wait_until_serving());
  const std::string line = "[WARN  Velmora::connection] Client handler failed: Received invalid request\n";
  for (int round = 1; round <= 2; ++round) {
    int fd = connect_to_daemon();
    ASSERT_GE(fd, 0) << "round " << round;
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");  // no reply, just the end of the stream
    ::close(fd);
    std::string expected;
    for (int i = 0; i < round; ++i) expected += line;
    std::string log = daemon.stderr_text(100ms);
    for (int wait = 0; log != expected && wait < 20; ++wait) log = daemon.stderr_text(50ms);
    EXPECT_EQ(log, expected);
  }
}

TEST_F(Daemon, BadSessionsLeaveNoDescriptorBehind) {
  write_file(kConfigPath, "");
  DaemonProcess daemon({.log_filter = "off"});
  ASSERT_TRUE(daemon.wait_until_serving());
  std::size_t before = daemon.wait_for_fd_count(0, 200ms);
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to_daemon();
    ASSERT_GE(fd, 0);
    // Every third client sends a wrong tag, every third two bytes, the rest nothing.
    static const char* payloads[] = {"", "\x07", "\x01\x01"};
    const char* payload = payloads[i % 3];
    if (*payload) {
      ASSERT_GT(::write(fd, payload, std::strlen(payload)), 0);
    }
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
    ::close(fd);
  }
  EXPECT_EQ(daemon.wait_for_fd_count(before), before);
}

}  // namespace
}  // namespace velmora::test
