// Setting up the listening socket on a path of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "connection/server.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"

namespace velmora::connection {
namespace {

namespace fs = std::filesystem;

class ListenOn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::current_path() / ("listen-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool connects() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ListenOn, ReplacesWhateverFileStandsThere) {
  for (const char* before : {"nothing", "a stale socket", "a regular file"}) {
    SCOPED_TRACE(before);
    fs::remove(path_);
    if (std::string(before) == "a stale socket") {
      auto stale = listen_on(path_);
      ASSERT_TRUE(stale);
    } else if (std::string(before) == "a regular file") {
      test::write_file(path_, "x");
    }
    auto listener = listen_on(path_);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(fs::is_socket(path_));
    EXPECT_TRUE(connects());
  }
}

TEST_F(ListenOn, ModeIs0666WhateverTheUmask) {
  mode_t old = ::umask(077);
  auto listener = listen_on(path_);
  ::umask(old);
  ASSERT_TRUE(listener);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(ListenOn, FailuresAreSystemErrorsAndLeakNothing) {
  std::size_t before = test::open_fd_count();
  fs::create_directories(path_);
  auto occupied = listen_on(path_);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().message(), "Address already in use (os error 98)");
  EXPECT_EQ(occupied.error().os_error(), EADDRINUSE);

  auto too_long = listen_on((dir_ / std::string(200, 'x')).string());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().os_error(), ENAMETOOLONG);

  auto no_dir = listen_on((dir_ / "missing" / "sock").string());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().os_error(), ENOENT);
  EXPECT_EQ(test::open_fd_count(), before);
}

}  // namespace
}  // namespace velmora::connection
