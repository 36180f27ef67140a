// Setting up the listening socket on a path of the test's own, and the body
// of a client thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "connection/listener/server.hpp"
#include "log.hpp"
#include "support/failing_allocator.hpp"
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
// pipes: what the client thread reports (a fault too goes through the log,
// never straight to standard error), and that the client sees its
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
       "Client thread ended by an internal fault: entry lock held twice\n", "", 1},
      {"out of memory",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw std::bad_alloc(); },
       "Client thread ended by an internal fault: std::bad_alloc\n", "", 1},
      {"not an exception class",
       [](socket::Connection, cache::SharedCache, SessionOptions) -> Result<void> { throw 42; },
       "Client thread ended by an internal fault\n", "", 1},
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
  // Every field has a value of its own, so that no two can be swapped.
  const std::uint64_t values[] = {3, 1, 7, 0, 9, 8, 2, 11, 14, 15, 16, 17, 18, 19, 20};
  std::atomic<std::uint64_t>* fields[] = {&counters.hits,        &counters.nofile,
                                          &counters.fill_failures, &counters.sessions,
                                          &counters.peak_sessions, &counters.connections,
                                          &counters.rejected,    &counters.errors,
                                          &counters.unread,       &counters.withdrawn,
                                          &counters.prepared,     &counters.randomized,
                                          &counters.plain,        &counters.prepare_failures,
                                          &counters.queued};
  for (std::size_t i = 0; i < std::size(values); ++i) fields[i]->store(values[i]);
  EXPECT_EQ(statistics_message(CacheFigures{.entries = 12, .bytes = 1 << 20, .misses = 4, .fills = 13,
                                            .evictions = 5, .replacements = 6},
                               counters),
            "Statistics: entries=12 bytes=1048576 hits=3 misses=4 fills=13 fill_failures=7 nofile=1 "
            "evictions=5 replacements=6 sessions=0 peak_sessions=9 connections=8 rejected=2 errors=11 "
            "unread=14 withdrawn=15 prepared=16 randomized=17 plain=18 prepare_failures=19 queued=20");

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
            "rejected=0 errors=0 unread=0 withdrawn=0 prepared=0 randomized=0 plain=0 prepare_failures=0 "
            "queued=0\n");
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

// Connects to `path` and sends a Request with a library file; the first
// read's bytes: a reply (the session ran) or none (the connection was
// closed at once, or reset).
std::string request_over(const std::string& path) {
  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{20, 0};  // a hang fails the test instead of stalling it
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Fd library(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  const std::uint8_t request[] = {1};
  const int fds[] = {library.get()};
  // A connection closed at once may already refuse the Request.
  if (test::send_with_fds(client.get(), request, fds, MSG_NOSIGNAL) != 1) {
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    return {};
  }
  char reply[16];
  const ssize_t length = ::recv(client.get(), reply, sizeof reply, 0);
  // Closed with the Request unread, the connection reads as reset.
  EXPECT_TRUE(length >= 0 || errno == ECONNRESET)
      << "neither a reply nor the end of the stream: " << std::strerror(errno);
  return std::string(reply, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The listener outlives every connection that it cannot hand to a thread:
// with the n-th allocation of a hand-off failing, for each n in turn, that
// connection is closed at once, a warning says why, and the next connection
// is served.
TEST(AcceptClients, ConnectionThatCannotBeHandedOverIsClosedAndAcceptingGoesOn) {
  const fs::path dir = fs::current_path() / ("accept-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "sock").string();
  auto listener = listen_on(path);
  ASSERT_TRUE(listener) << listener.error().message();
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  log::install(log::Filter::parse("warn"), log_pipe[1]);

  // The listener never returns; its thread and socket stay for the rest of
  // the test process.
  const int listening = listener->release();
  auto cache = std::make_shared<Mutex<cache::Cache>>(Config{});
  static Counters counters;  // as long-lived as the listener
  std::thread([listening, cache] {
    test::AllocationFailure::watch_this_thread();
    accept_clients(listening, cache, counters);
  }).detach();

  // The warnings so far; the listener writes one for a closed connection
  // just after closing it, so the test waits for it (boundedly) before it
  // arms the next failure.
  std::string log;
  const std::string warning = "[WARN  Velmora::connection] Could not start a client thread: std::bad_alloc\n";
  auto warnings_seen = [&] {
    log += drain(log_pipe[0]);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(warning, at)) != std::string::npos; at += warning.size()) ++count;
    return count;
  };
  auto wait_for_warnings = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (warnings_seen() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return warnings_seen() >= count;
  };

  // Once a first connection is served, the listener is in its loop.
  ASSERT_FALSE(request_over(path).empty());

  std::size_t closed = 0;
  long n = 1;
  for (; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    test::AllocationFailure::arm(n);
    const std::string reply = request_over(path);
    if (reply.empty()) {
      ++closed;
      ASSERT_TRUE(wait_for_warnings(closed)) << "no warning for a closed connection:\n" << log;
    }
    const bool fired = test::AllocationFailure::disarm();
    if (!fired) {
      EXPECT_FALSE(reply.empty()) << "a connection handed over without a failure got no reply";
      break;
    }
  }
  EXPECT_LT(n, 1000) << "every hand-off made the armed allocation";
  EXPECT_GT(closed, 0u) << "no failed allocation closed a connection";
  EXPECT_FALSE(request_over(path).empty()) << "the listener stopped serving";
  // Every connection was accepted; those closed unserved were rejected.
  EXPECT_EQ(counters.connections.load(), static_cast<std::uint64_t>(n) + 2);
  EXPECT_EQ(counters.rejected.load(), closed);
  log::install(log::Filter::parse("off"), STDERR_FILENO);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::connection
