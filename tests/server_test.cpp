// Setting up the listening socket on a path of the test's own, and the body
// of a client thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "connection/server.hpp"
#include "log.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"

namespace velmora::connection {
namespace {

namespace fs = std::filesystem;

class ListenOn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative, so that the socket's path fits in sun_path (108 bytes)
    // however deep the build tree lies.
    dir_ = "listen-" + std::to_string(::getpid());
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


// Reads what is in the pipe now; the writer has finished.
std::string drain(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// serve_client with a stand-in session, standard error and the log caught in
// pipes: what the client thread reports, and that the client sees its
// connection end whatever the session did.
struct Served {
  std::string log;
  std::string stderr_text;
  bool client_saw_end;
};

Served serve_with(SessionFunction session) {
  int log_pipe[2], err_pipe[2], pair[2];
  EXPECT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  log::install(log::Filter::parse("warn"), log_pipe[1]);
  int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);

  auto cache = std::make_shared<Mutex<cache::Cache>>(Config{});
  serve_client(socket::Connection(Fd(pair[0])), cache, session);

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  log::install(log::Filter::parse("off"), STDERR_FILENO);
  char byte;
  Served served{drain(log_pipe[0]), drain(err_pipe[0]), ::read(pair[1], &byte, 1) == 0};
  for (int fd : {log_pipe[0], log_pipe[1], err_pipe[0], err_pipe[1], pair[1]}) ::close(fd);
  return served;
}

TEST(ServeClient, ReportsTheSessionsOutcomeAndSurvivesFaults) {
  struct Case {
    const char* name;
    SessionFunction session;
    const char* log;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"success",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { return {}; }, "", ""},
      {"error with a cause: only the outermost message",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> {
         return fail("Received invalid request", Error("Unknown message tag: 7"));
       },
       "[WARN  Velmora::connection] Client handler failed: Received invalid request\n", ""},
      {"internal fault",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> {
         throw Fault("entry lock held twice");
       },
       "", "Client thread ended by an internal fault: entry lock held twice\n"},
      {"out of memory",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw std::bad_alloc(); },
       "", "Client thread ended by an internal fault: std::bad_alloc\n"},
      {"not an exception class",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw 42; },
       "", "Client thread ended by an internal fault\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve_with(c.session);
    EXPECT_EQ(served.log, c.log);
    EXPECT_EQ(served.stderr_text, c.stderr_text);
    EXPECT_TRUE(served.client_saw_end);
  }
}

}  // namespace
}  // namespace velmora::connection
