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
  std::uint64_t errors, sessions, peak_sessions;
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
  Counters counters;
  serve_client(socket::Connection(Fd(pair[0])), cache, session, &counters);

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  log::install(log::Filter::parse("off"), STDERR_FILENO);
  char byte;
  Served served{drain(log_pipe[0]), drain(err_pipe[0]), ::read(pair[1], &byte, 1) == 0,
                counters.errors.load(), counters.sessions.load(), counters.peak_sessions.load()};
  for (int fd : {log_pipe[0], log_pipe[1], err_pipe[0], err_pipe[1], pair[1]}) ::close(fd);
  return served;
}

TEST(ServeClient, ReportsTheSessionsOutcomeAndSurvivesFaults) {
  struct Case {
    const char* name;
    SessionFunction session;
    const char* log;
    const char* stderr_text;
    std::uint64_t errors;  // counted
  };
  const Case cases[] = {
      {"success",
       [](socket::Connection, cache::SharedCache, SessionOptions options) -> Result<void> {
         // The session runs with the counters, and is counted while it runs.
         if (!options.counters || options.counters->sessions.load() != 1) return fail("not counted");
         return {};
       },
       "", "", 0},
      {"error with a cause: only the outermost message",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> {
         return fail("Received invalid request", Error("Unknown message tag: 7"));
       },
       "[WARN  Velmora::connection] Client handler failed: Received invalid request\n", "", 1},
      {"internal fault",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> {
         throw Fault("entry lock held twice");
       },
       "", "Client thread ended by an internal fault: entry lock held twice\n", 1},
      {"out of memory",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw std::bad_alloc(); },
       "", "Client thread ended by an internal fault: std::bad_alloc\n", 1},
      {"not an exception class",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw 42; },
       "", "Client thread ended by an internal fault\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served = serve_with(c.session);
    EXPECT_EQ(served.log, c.log);
    EXPECT_EQ(served.stderr_text, c.stderr_text);
    EXPECT_TRUE(served.client_saw_end);
    EXPECT_EQ(served.errors, c.errors);
    EXPECT_EQ(served.sessions, 0u);
    EXPECT_EQ(served.peak_sessions, 1u);
  }
}

TEST(Statistics, OneLineInTheFixedOrderWhateverTheFilter) {
  Counters counters;
  const std::uint64_t values[] = {3, 1, 1, 0, 9, 8, 2, 2};
  std::atomic<std::uint64_t>* fields[] = {&counters.hits,        &counters.nofile,
                                          &counters.fill_failures, &counters.sessions,
                                          &counters.peak_sessions, &counters.connections,
                                          &counters.rejected,    &counters.errors};
  for (std::size_t i = 0; i < std::size(values); ++i) fields[i]->store(values[i]);
  EXPECT_EQ(statistics_message(CacheFigures{.entries = 2, .bytes = 1 << 20, .misses = 4, .fills = 2,
                                            .evictions = 5, .replacements = 6},
                               counters),
            "Statistics: entries=2 bytes=1048576 hits=3 misses=4 fills=2 fill_failures=1 nofile=1 "
            "evictions=5 replacements=6 sessions=0 peak_sessions=9 connections=8 rejected=2 errors=2");

  // Written whole even with the log off, with the cache's own figures.
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  log::install(log::Filter::parse("off"), log_pipe[1]);
  auto cache = std::make_shared<Mutex<cache::Cache>>(Config{});
  ASSERT_TRUE(cache->lock()->get(cache::Key{1, 2}, cache::ModTime{3, 4}));
  write_statistics(cache, Counters{});
  log::install(log::Filter::parse("off"), STDERR_FILENO);
  EXPECT_EQ(drain(log_pipe[0]),
            "[INFO  Velmora] Statistics: entries=1 bytes=0 hits=0 misses=1 fills=0 fill_failures=0 "
            "nofile=0 evictions=0 replacements=0 sessions=0 peak_sessions=0 connections=0 "
            "rejected=0 errors=0\n");
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

TEST(Statistics, PeakSessionsIsTheMostAtOnce) {
  Counters counters;
  counters.session_started();
  counters.session_started();
  counters.session_ended();
  counters.session_started();
  counters.session_ended();
  counters.session_ended();
  counters.session_started();
  EXPECT_EQ(counters.sessions.load(), 1u);
  EXPECT_EQ(counters.peak_sessions.load(), 2u);
}

}  // namespace
}  // namespace velmora::connection
