// The real vrel_cached, started on its fixed paths inside a private mount
// namespace: start-up, logging, the socket file and bad clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    fs::remove_all(kConfigPath);
    std::error_code ignored;  // what an earlier test in this process left
    fs::remove_all(kSocketPath, ignored);
  }
};

// What is at the configuration path decides the one warning, if any; the
// daemon serves in every case.
TEST_F(Daemon, ConfigFallbacks) {
  enum class At { Nothing, Directory, File };
  struct Case {
    const char* name;
    At at;
    const char* contents;  // of the file
    std::string expected_log;
  };
  const Case cases[] = {
      {"no file", At::Nothing, nullptr,
       "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: "
       "No such file or directory (os error 2)\n"},
      {"empty file", At::File, "", ""},
      {"both limits", At::File, "max_cache_size = 1024\nmax_cache_entries = 10\n", ""},
      {"directory", At::Directory, nullptr,
       "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: "
       "Is a directory (os error 21)\n"},
      {"negative value", At::File, "max_cache_size = -1\n",
       "[WARN  Velmora] Could not read config file /etc/kestrune/vrel_cached.conf: invalid value: "
       "integer `-1`, expected an unsigned 64-bit integer for key `max_cache_size` at line 1 column 18\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kConfigPath);
    if (c.at == At::Directory) fs::create_directories(kConfigPath);
    if (c.at == At::File) write_file(kConfigPath, c.contents);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.wait_until_serving());
    // The configuration is read before the socket is set up, so its warning
    // is written by now; the short wait only gives a stray line time to show.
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
    EXPECT_TRUE(daemon.wait_for_stderr(expected)) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text(), expected);
  }
}

// Sessions that end in an error, many of them bringing descriptors along:
// every descriptor a session received or opened is closed when it ends.
TEST_F(Daemon, BadSessionsLeaveNoDescriptorBehind) {
  write_file(kConfigPath, "");
  DaemonProcess daemon({.log_filter = "off"});
  ASSERT_TRUE(daemon.wait_until_serving());
  const std::size_t before = daemon.open_fd_count();

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int pipe_end = pipe_fds[0];
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  struct Case {
    const char* name;
    std::string_view data;  // empty: the client sends nothing
    std::vector<int> fds;
  };
  const Case cases[] = {
      {"nothing", ""sv, {}},
      {"a wrong tag", "\x07"sv, {}},
      {"a wrong tag with a descriptor", "\x07"sv, {directory}},
      {"two bytes with a descriptor", "\x01\x01"sv, {directory}},
      {"InitSuccessful with a descriptor", "\x05"sv, {pipe_end}},
      {"Request with a pipe, which cannot be mapped", "\x01"sv, {pipe_end}},
      {"Request with two descriptors of a directory", "\x01"sv, {directory, directory}},
  };
  for (int i = 0; i < 300; ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(c.name);
    int fd = connect_to_daemon();
    ASSERT_GE(fd, 0);
    if (!c.data.empty()) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                                c.data.size());
      ASSERT_EQ(send_with_fds(fd, bytes, c.fds, MSG_NOSIGNAL), static_cast<ssize_t>(c.data.size()));
    }
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
    ::close(fd);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(directory);
  EXPECT_EQ(daemon.wait_for_fd_count(before), before);
}

}  // namespace
}  // namespace velmora::test
