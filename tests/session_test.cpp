// Client sessions: each test plays the client over a socketpair against a
// real Cache, with real library files, and checks every reply, the entry it
// leaves behind and the session's error.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "cache/cached_binary.hpp"
#include "cache/key.hpp"
#include "config.hpp"
#include "connection/session/session.hpp"
#include "connection/socket/connection.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "support/fds.hpp"
#include "support/user_namespace.hpp"

namespace velmora::connection {
namespace {

using namespace std::chrono_literals;
using cache::BinaryState;
using cache::Cache;
using cache::Key;
using cache::ModTime;
using cache::SharedBinary;
using cache::SharedCache;

constexpr uid_t kNobody = 65534;

// Tag bytes as the client writes and reads them.
constexpr std::uint8_t kRequest = 1, kNew = 2, kFound = 3, kNoFile = 4, kInitSuccessful = 5,
                       kInitFailed = 6;

// Only a peer with uid 0 is handed a module file. Without root, the test
// becomes uid 0 of a user namespace of its own where it can.
#define REQUIRE_ROOT()                                                                    \
  do {                                                                                    \
    std::string why_ = test::become_namespace_root();                                     \
    if (!why_.empty())                                                                    \
      GTEST_SKIP() << "needs root: only a peer with uid 0 is handed a module file; " << why_; \
  } while (0)

// A peer whose uid is not 0: none exists once this process has become uid 0
// of a user namespace for an earlier test (run each test in a process of
// its own, as ctest does).
#define REQUIRE_NOBODY()                                                                  \
  do {                                                                                    \
    if (::geteuid() == 0 && !test::is_real_root())                                        \
      GTEST_SKIP() << "needs a peer whose uid is not 0, and this process is uid 0 of a "  \
                      "user namespace with no other uid";                                 \
  } while (0)

// Peers of uid 0 and of uid 65534 both: a user namespace has only the one.
#define REQUIRE_ROOT_AND_NOBODY()                                                         \
  do {                                                                                    \
    if (!test::is_real_root())                                                            \
      GTEST_SKIP() << "needs root: peers of uid 0 and of uid 65534, and a user namespace " \
                      "without root maps only one uid";                                   \
  } while (0)

// ---- The client's side of the wire ----------------------------------------

// One sendmsg carrying `data` and, when `fd` is not negative, that descriptor.
void send_raw(int socket, const std::vector<std::uint8_t>& data, int fd = -1) {
  const int fds[] = {fd};
  ASSERT_EQ(test::send_with_fds(socket, data, std::span<const int>(fds, fd >= 0 ? 1 : 0), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()))
      << std::strerror(errno);
}

void send_request(int socket, int library) { send_raw(socket, {kRequest}, library); }

void send_init_successful(int socket, std::uint64_t offset) {
  std::vector<std::uint8_t> data{kInitSuccessful};
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  send_raw(socket, data);
}

// What one read of the client brought: bytes and the descriptors passed.
struct Reply {
  std::vector<std::uint8_t> data;
  std::vector<Fd> fds;
  bool failed = false;  // the read itself failed (it timed out: the session hung)
};

// Reads like a client, with more room than any reply needs so that a reply
// that is too long or carries too many descriptors shows.
Reply receive_reply(int socket) {
  Reply reply;
  std::uint8_t buffer[64];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t count = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  if (count < 0) {
    ADD_FAILURE() << "client read failed: " << std::strerror(errno);
    reply.failed = true;
    return reply;
  }
  reply.data.assign(buffer, buffer + count);
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      reply.fds.emplace_back(fd);
    }
  }
  return reply;
}

std::vector<std::uint8_t> found_bytes(std::uint64_t offset) {
  std::vector<std::uint8_t> data{kFound};
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  return data;
}

// Each returns the module file or the cached copy (invalid for NoFile).
Fd expect_new(Reply reply) {
  EXPECT_EQ(reply.data, std::vector<std::uint8_t>{kNew});
  EXPECT_EQ(reply.fds.size(), 1u);
  return reply.fds.empty() ? Fd() : std::move(reply.fds.front());
}

Fd expect_found(Reply reply, std::uint64_t offset) {
  EXPECT_EQ(reply.data, found_bytes(offset));
  EXPECT_EQ(reply.fds.size(), 1u);
  return reply.fds.empty() ? Fd() : std::move(reply.fds.front());
}

void expect_no_file(const Reply& reply) {
  EXPECT_EQ(reply.data, std::vector<std::uint8_t>{kNoFile});
  EXPECT_TRUE(reply.fds.empty());
}

// The session sent nothing more and shut the connection down.
void expect_end_of_stream(int socket) {
  Reply reply = receive_reply(socket);
  EXPECT_FALSE(reply.failed);
  EXPECT_TRUE(reply.data.empty()) << "a reply came where none belongs: tag "
                                  << (reply.data.empty() ? 0 : int(reply.data[0]));
  EXPECT_TRUE(reply.fds.empty());
}

bool readable_now(int socket) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// ---- Peers with chosen credentials ----------------------------------------

// A connected pair: the session gets `server`, the test plays the client on
// `client`. SO_PEERCRED of a socketpair reports whoever created the pair.
struct Peer {
  Fd server;
  Fd client;
  uid_t uid;
};

void bound_client_reads(int socket) {
  // A session that hangs fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Peer own_peer() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("socketpair failed");
  bound_client_reads(pair[1]);
  return {Fd(pair[0]), Fd(pair[1]), ::getuid()};
}

// Receives `count` descriptors sent over `channel`.
std::vector<Fd> receive_fds(int channel, std::size_t count) {
  std::uint8_t byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
  std::vector<Fd> fds;
  if (::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) <= 0) return fds;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  if (!header || header->cmsg_type != SCM_RIGHTS) return fds;
  const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  for (std::size_t i = 0; i < n; ++i) {
    int fd;
    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
    fds.emplace_back(fd);
  }
  return fds;
}

// In the child only: sends the descriptors and ends the process.
[[noreturn]] void send_fds_and_exit(int channel, const int* fds, std::size_t count) {
  const std::uint8_t byte = 0;
  _exit(test::send_with_fds(channel, {&byte, 1}, {fds, count}) == 1 ? 0 : 3);
}

// Runs `child` in a forked process that sends back the descriptors it makes.
template <typename Child>
std::vector<Fd> fds_from_child(std::size_t count, Child child) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    child(channel[1]);
    _exit(127);
  }
  ::close(channel[1]);
  std::vector<Fd> fds;
  if (pid > 0) fds = receive_fds(channel[0], count);
  ::close(channel[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return fds;
}

// A peer whose credentials show uid 65534: a child drops to it and creates
// the pair. Without root this process is such a peer itself (a uid that is
// not 0, all that the session looks at).
Peer nobody_peer() {
  if (::geteuid() != 0) return own_peer();
  if (!test::is_real_root())
    throw std::runtime_error("no uid but 0 exists in this user namespace; a test that needs uid "
                             "65534 too uses REQUIRE_ROOT_AND_NOBODY, and each test runs in a "
                             "process of its own (ctest)");
  std::vector<Fd> pair = fds_from_child(2, [](int channel) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(1);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) _exit(2);
    send_fds_and_exit(channel, fds, 2);
  });
  if (pair.size() != 2) throw std::runtime_error("no socketpair from the uid 65534 child");
  bound_client_reads(pair[1].get());
  return {std::move(pair[0]), std::move(pair[1]), kNobody};
}

// ---- Log capture ----------------------------------------------------------

// Sends every log line (debug and above) into a memory file while it lives.
class LogCapture {
 public:
  LogCapture() : file_(::memfd_create("log", MFD_CLOEXEC)) {
    log::install(log::Filter::parse("debug"), file_.get());
  }
  ~LogCapture() { log::install(log::Filter::parse("warn"), 2); }

  std::string text() const {
    log::flush(std::chrono::seconds(20));
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(file_.get(), buffer, sizeof buffer, offset)) > 0; offset += n)
      out.append(buffer, n);
    return out;
  }

  bool has(log::Level level, const std::string& message) const {
    return text().find(log::format_line(level, "Velmora::connection", message)) !=
           std::string::npos;
  }

 private:
  Fd file_;
};

// ---- The fixture ----------------------------------------------------------

// A running session; destroying it closes the client's end first, so a
// session still waiting for the client ends before the wait for it.
struct Running {
  std::future<Result<void>> result;
  Fd client;
  std::shared_ptr<std::atomic<pid_t>> thread;  // the session's thread id, once it runs

  // The session's result. A session that does not end within a generous
  // bound fails the test, and losing its client ends it.
  Result<void> finish() {
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end; closing its client";
      client.reset();
    }
    return result.get();
  }
};

// Whether the thread sits in a futex wait, as the kernel reports it.
bool in_futex_wait(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_futex;
}

// Waits (boundedly) until the session's thread blocks on a lock: seen in a
// futex wait on several reads in a row, so that a passing contention on some
// allocator lock is not taken for it. False once the session has answered.
bool blocked_on_a_lock(const Running& session) {
  int seen = 0;
  for (int i = 0; i < 10'000 && seen < 5; ++i) {
    if (readable_now(session.client.get())) return false;
    const pid_t thread = session.thread->load();
    seen = thread != 0 && in_futex_wait(thread) ? seen + 1 : 0;
    std::this_thread::sleep_for(1ms);
  }
  return seen == 5;
}

void expect_ok(const Result<void>& result) {
  EXPECT_TRUE(result.has_value()) << "session failed: " << result.error().message();
}

void expect_error(const Result<void>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "session succeeded, expected: " << message;
  EXPECT_EQ(result.error().message(), message);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "session-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }

  void TearDown() override {
    if (DIR* dir = ::opendir(dir_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir_ + "/" + name;
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
      }
      ::closedir(dir);
    }
    ::rmdir(dir_.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A library file with some content, opened for reading.
  Fd library(const std::string& name) {
    const std::string file = path(name);
    Fd writer(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(writer) << std::strerror(errno);
    const std::string content(8192, 'L');
    EXPECT_EQ(::write(writer.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    Fd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(reader) << std::strerror(errno);
    return reader;
  }

  Running start(Peer peer, SessionOptions options = {}) {
    auto thread = std::make_shared<std::atomic<pid_t>>(0);
    auto session = [connection = socket::Connection(std::move(peer.server)), cache = cache_,
                    options, thread]() mutable {
      thread->store(::gettid());
      return handle_connection(std::move(connection), std::move(cache), options);
    };
    return {std::async(std::launch::async, std::move(session)), std::move(peer.client), thread};
  }

  // A whole exchange: Request, New, the client writes `content` into the
  // module file and reports the offset. Returns the module file.
  Fd fill(const Fd& lib, std::uint64_t offset, const std::string& content = "prepared copy") {
    Running session = start(own_peer());
    send_request(session.client.get(), lib.get());
    Fd module = expect_new(receive_reply(session.client.get()));
    if (!module) return module;
    EXPECT_EQ(::pwrite(module.get(), content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    send_init_successful(session.client.get(), offset);
    expect_ok(session.finish());
    expect_end_of_stream(session.client.get());
    return module;
  }

  // A root client's Request for `lib` is handed a new module file, not
  // `old_copy`; the client then reports that it could not fill it.
  void expect_fresh_module_for_root(const Fd& lib, const Fd& old_copy) {
    Running session = start(own_peer());
    send_request(session.client.get(), lib.get());
    Fd module = expect_new(receive_reply(session.client.get()));
    EXPECT_FALSE(test::same_file(module.get(), old_copy.get()));
    send_raw(session.client.get(), {kInitFailed});
    expect_error(session.finish(), "Client could not randomize library");
  }

  // One request from `peer` that expects Found or NoFile; its reply. Handed
  // a module file instead, the client closes without filling it.
  Reply request(Peer peer, const Fd& lib) {
    Running session = start(std::move(peer));
    send_request(session.client.get(), lib.get());
    Reply reply = receive_reply(session.client.get());
    if (reply.data == std::vector<std::uint8_t>{kNew}) session.client.reset();
    expect_ok(session.finish());
    if (session.client) expect_end_of_stream(session.client.get());
    return reply;
  }

  static Key key_of(const Fd& lib) {
    struct stat status {};
    ::fstat(lib.get(), &status);
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }
  static ModTime modified_of(const Fd& lib) {
    struct stat status {};
    ::fstat(lib.get(), &status);
    return ModTime::of(status);
  }

  std::size_t entries() { return cache_->lock()->len(); }
  std::uint64_t total_size() { return cache_->lock()->total_size(); }

  // The state of the library's entry; call only while it is indexed.
  BinaryState state_of(const Fd& lib) {
    auto entry = cache_->lock()->get(key_of(lib), modified_of(lib));
    EXPECT_TRUE(entry.has_value());
    return entry ? (*entry)->read()->published_state() : BinaryState::Invalid;
  }

  std::string dir_;
  SharedCache cache_ = std::make_shared<Mutex<Cache>>(Config{});
};

// ---- The four complete exchanges ------------------------------------------

TEST_F(SessionTest, FilledEntryIsFoundWithItsOffsetByClientsOfAnyUid) {
  REQUIRE_ROOT_AND_NOBODY();
  struct Case {
    const char* name;
    std::uint64_t offset;
  };
  static constexpr Case kCases[] = {
      {"offset 0 is an offset like any other", 0},
      {"every byte of the offset travels", 0x0102030405060708},
      {"largest offset", UINT64_MAX},
  };
  std::uint64_t filled_size = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fd lib = library(std::string("found-") + std::to_string(filled_size));
    const std::string content = std::string("copy for ") + c.name;
    Fd module = fill(lib, c.offset, content);
    filled_size += content.size();
    EXPECT_EQ(state_of(lib), BinaryState::Finalized);
    EXPECT_EQ(total_size(), filled_size) << "a finalized entry is counted";

    Fd for_root = expect_found(request(own_peer(), lib), c.offset);
    EXPECT_TRUE(test::same_file(for_root.get(), module.get()));

    LogCapture log;
    Fd for_nobody = expect_found(request(nobody_peer(), lib), c.offset);
    EXPECT_TRUE(test::same_file(for_nobody.get(), module.get()));
    EXPECT_EQ(log.text().find("Validating connection"), std::string::npos)
        << "credentials are read only for an entry to be filled:\n" << log.text();
  }
}

TEST_F(SessionTest, NonRootClientIsRefusedAndLeavesNoEntry) {
  REQUIRE_NOBODY();
  Fd lib = library("refused");
  LogCapture log;
  Peer peer = nobody_peer();
  const uid_t uid = peer.uid;

  expect_no_file(request(std::move(peer), lib));
  EXPECT_EQ(entries(), 0u) << "a client that is not root created an entry";
  EXPECT_TRUE(log.has(log::Level::Debug, "Received request for key: " + cache::to_string(key_of(lib))));
  EXPECT_TRUE(log.has(log::Level::Debug, "Validating connection from client UID: " + std::to_string(uid)));
  EXPECT_TRUE(log.has(log::Level::Warn, "Client with UID " + std::to_string(uid) +
                                            " not allowed to initialize a new module file"))
      << log.text();
}

// With the count limit reached by two copies that root filled, requests by a
// client that is not root for three other libraries create no entry, evict
// nothing and leave the order of use and the total size as they were.
TEST_F(SessionTest, ClientThatIsNotRootNeverChangesTheIndex) {
  REQUIRE_ROOT_AND_NOBODY();
  Config two;
  two.max_cache_entries = 2;
  cache_ = std::make_shared<Mutex<Cache>>(two);
  Fd first = library("kept-1");
  Fd second = library("kept-2");
  fill(first, 11, "first copy");
  fill(second, 22, "second copy");
  const auto order = cache_->lock()->lru_keys();
  const std::uint64_t size = total_size();

  LogCapture log;
  for (const char* name : {"other-1", "other-2", "other-3"}) {
    SCOPED_TRACE(name);
    Fd other = library(name);
    expect_no_file(request(nobody_peer(), other));
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(cache_->lock()->lru_keys(), order);
    EXPECT_EQ(total_size(), size);
  }
  EXPECT_EQ(log.text().find("Removing LRU cache entry"), std::string::npos) << log.text();
  expect_found(request(nobody_peer(), first), 11);
  expect_found(request(nobody_peer(), second), 22);
  EXPECT_EQ(entries(), 2u);
}

// The Request must come within its bound, counted from the session's start;
// the wait for an initializer's result has its own bound.
TEST_F(SessionTest, RequestReadIsBounded) {
  Fd lib = library("bounded-request");
  {
    SCOPED_TRACE("silent client");
    Running silent = start(own_peer(), SessionOptions{.request_timeout = 200ms});
    Result<void> result = silent.finish();
    expect_error(result, "Received invalid request");
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), Error::from_errno(EAGAIN).message());
    expect_end_of_stream(silent.client.get());
    EXPECT_EQ(entries(), 0u);
  }
  {
    SCOPED_TRACE("a request well within the bound");
    Running late = start(nobody_peer(), SessionOptions{.request_timeout = 5s});
    std::this_thread::sleep_for(500ms);
    send_request(late.client.get(), lib.get());
    expect_no_file(receive_reply(late.client.get()));
    expect_ok(late.finish());
  }
  if (::geteuid() != 0) return;
  {
    SCOPED_TRACE("the result is not held to the request's bound");
    Running filling = start(own_peer(), SessionOptions{.result_timeout = 10s, .request_timeout = 200ms});
    send_request(filling.client.get(), lib.get());
    Fd module = expect_new(receive_reply(filling.client.get()));
    std::this_thread::sleep_for(500ms);
    send_init_successful(filling.client.get(), 5);
    expect_ok(filling.finish());
    EXPECT_EQ(state_of(lib), BinaryState::Finalized);
  }
}

TEST_F(SessionTest, InitFailedTakesTheEntryOut) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
  };
  const Case cases[] = {
      {"1 byte", {kInitFailed}},
      {"9 bytes, offset ignored", {kInitFailed, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lib = library("failed-" + std::to_string(n++));
    Running session = start(own_peer());
    send_request(session.client.get(), lib.get());
    Fd module = expect_new(receive_reply(session.client.get()));
    send_raw(session.client.get(), c.answer);
    expect_error(session.finish(), "Client could not randomize library");
    expect_end_of_stream(session.client.get());
    EXPECT_EQ(entries(), 0u);
  }
}

// An unfilled entry that nobody is filling (made by a lookup whose session
// has not claimed it yet): a client that is not root is refused and leaves
// it as it is, for a root client to fill.
TEST_F(SessionTest, UnfilledEntryIsLeftAloneByAClientThatIsNotRoot) {
  Fd lib = library("unclaimed");
  SharedBinary entry = *cache_->lock()->get(key_of(lib), modified_of(lib));

  LogCapture log;
  Peer nobody = nobody_peer();
  const uid_t uid = nobody.uid;
  expect_no_file(request(std::move(nobody), lib));
  EXPECT_TRUE(log.has(log::Level::Debug, "Validating connection from client UID: " + std::to_string(uid)));
  EXPECT_TRUE(log.has(log::Level::Warn, "Client with UID " + std::to_string(uid) +
                                            " not allowed to initialize a new module file"))
      << log.text();
  ASSERT_EQ(entries(), 1u);
  EXPECT_EQ(*cache_->lock()->get(key_of(lib), modified_of(lib)), entry);
  EXPECT_EQ(entry->unlocked().published_state(), BinaryState::Uninitialized);
  if (::geteuid() != 0) return;

  const int unfilled_file = entry->read()->file_descriptor().value_or(-1);
  Running root = start(own_peer());
  send_request(root.client.get(), lib.get());
  Fd module = expect_new(receive_reply(root.client.get()));
  EXPECT_TRUE(test::same_file(module.get(), unfilled_file));
  send_init_successful(root.client.get(), 3);
  expect_ok(root.finish());
  EXPECT_EQ(entry->unlocked().published_state(), BinaryState::Finalized);
}

// ---- What can go wrong after New ------------------------------------------

// Every way in which a filling can fail after New. The first client writes
// into its module file; after the failure the entry is out of the index, the
// next root client is handed another, empty module file, and what the first
// client writes later never reaches the copy that the second one seals.
TEST_F(SessionTest, FailedFillingLeavesNothingBehind) {
  REQUIRE_ROOT_AND_NOBODY();
  enum class Way { Answer, Close, Silent, KeepWritableMapping };
  struct Case {
    const char* name;
    Way way;
    std::vector<std::uint8_t> answer;
    std::string error;
  };
  const Case cases[] = {
      {"the result bound runs out", Way::Silent, {}, Error::from_errno(EAGAIN).message()},
      {"client closes after New", Way::Close, {}, "Unexpected message length (0) when receiving tag"},
      {"5 bytes", Way::Answer, {kInitSuccessful, 0, 0, 0, 0}, "Unexpected message length (5) when receiving tag"},
      {"byte 0", Way::Answer, {0}, "Unknown message tag: 0"},
      {"byte 9 with an offset", Way::Answer, {9, 0, 0, 0, 0, 0, 0, 0, 0}, "Unknown message tag: 9"},
      {"Found", Way::Answer, {kFound}, "Unexpected message: Found"},
      {"Found with an offset", Way::Answer, {kFound, 1, 0, 0, 0, 0, 0, 0, 0}, "Unexpected message: Found"},
      {"Request", Way::Answer, {kRequest}, "Unexpected message: Request"},
      {"New", Way::Answer, {kNew}, "Unexpected message: New"},
      {"NoFile", Way::Answer, {kNoFile}, "Unexpected message: NoFile"},
      {"InitSuccessful without an offset", Way::Answer, {kInitSuccessful},
       "Did not receive reloc file offset after successful initialization"},
      {"InitFailed", Way::Answer, {kInitFailed}, "Client could not randomize library"},
      {"failed sealing: a writable shared mapping kept", Way::KeepWritableMapping, {}, "F_ADD_SEALS error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lib = library("failed-filling-" + std::to_string(n++));
    SessionOptions options;
    if (c.way == Way::Silent) options.result_timeout = 100ms;
    Running first = start(own_peer(), options);
    send_request(first.client.get(), lib.get());
    Fd old_module = expect_new(receive_reply(first.client.get()));
    ASSERT_TRUE(old_module);
    ASSERT_EQ(::pwrite(old_module.get(), "BBBB", 4, 0), 4);
    char* mapping = nullptr;
    switch (c.way) {
      case Way::Answer: send_raw(first.client.get(), c.answer); break;
      case Way::Close: first.client.reset(); break;
      case Way::Silent: break;
      case Way::KeepWritableMapping: {
        void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, old_module.get(), 0);
        ASSERT_NE(map, MAP_FAILED);
        mapping = static_cast<char*>(map);
        send_init_successful(first.client.get(), 16);
        break;
      }
    }
    expect_error(first.finish(), c.error);
    if (first.client) expect_end_of_stream(first.client.get());
    EXPECT_EQ(entries(), 0u) << "the entry of the failed filling is out of the index";

    // The next root client is handed a fresh, empty module file ...
    Running second = start(own_peer());
    send_request(second.client.get(), lib.get());
    Fd module = expect_new(receive_reply(second.client.get()));
    ASSERT_TRUE(module);
    EXPECT_FALSE(test::same_file(module.get(), old_module.get()));
    EXPECT_EQ(test::contents_of(module.get()), "");

    // ... and the first client, writing on, never reaches it.
    ASSERT_EQ(::pwrite(module.get(), "GOOD", 4, 0), 4);
    ASSERT_EQ(::pwrite(old_module.get(), "LATE", 4, 0), 4);
    if (mapping) {
      mapping[4] = 'M';
      ::munmap(mapping, 4096);
    }
    send_init_successful(second.client.get(), 77);
    expect_ok(second.finish());
    ASSERT_EQ(::pwrite(old_module.get(), "LATE", 4, 4), 4);

    Fd copy = expect_found(request(nobody_peer(), lib), 77);
    EXPECT_TRUE(test::same_file(copy.get(), module.get()));
    EXPECT_EQ(test::contents_of(copy.get()), "GOOD");
    EXPECT_EQ(entries(), 1u);
    cache_ = std::make_shared<Mutex<Cache>>(Config{});
  }
}

// An entry that can serve nobody (its sealing failed, or a fault unwound its
// writer) does not keep its key: the next root client fills a fresh entry,
// which is then Found.
TEST_F(SessionTest, DeadEntryIsReplacedAndFilledAgain) {
  REQUIRE_ROOT_AND_NOBODY();
  struct Case {
    const char* name;
    void (*kill)(const SharedBinary&);
  };
  static constexpr Case kCases[] = {
      {"Invalid: sealing refused",
       [](const SharedBinary& entry) {
         auto writer = entry->write();
         const int fd = writer->file_descriptor().value();
         ASSERT_EQ(::ftruncate(fd, 4096), 0);
         void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(mapping, MAP_FAILED);
         EXPECT_FALSE(writer->finalize(1));
         ::munmap(mapping, 4096);
       }},
      {"poisoned by a fault",
       [](const SharedBinary& entry) {
         try {
           auto writer = entry->write();
           throw Fault("fault while filling");
         } catch (const Fault&) {
         }
       }},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fd lib = library("dead-" + std::to_string(n++));
    SharedBinary dead = *cache_->lock()->get(key_of(lib), modified_of(lib));
    c.kill(dead);
    ASSERT_TRUE(dead->is_poisoned() || dead->unlocked().published_state() == BinaryState::Invalid);

    Fd module = fill(lib, 5, "filled again");
    Fd copy = expect_found(request(nobody_peer(), lib), 5);
    EXPECT_TRUE(test::same_file(copy.get(), module.get()));
    EXPECT_EQ(test::contents_of(copy.get()), "filled again");
  }
  EXPECT_EQ(entries(), 2u);
}

// ---- Counting -------------------------------------------------------------

// Each session counts its Found and NoFile replies, and a root client's
// filling that ends without a sealed copy, once.
TEST_F(SessionTest, CountsRepliesAndFailedFillings) {
  REQUIRE_ROOT_AND_NOBODY();
  enum class Client { Found, Refused, Fills, InitFailed, BadAnswer, Closes, Silent, KeepsAMapping };
  struct Case {
    const char* name;
    Client client;
    std::uint64_t hits, nofile, fill_failures;
  };
  const Case cases[] = {
      {"Found", Client::Found, 1, 0, 0},
      {"refused: not root", Client::Refused, 0, 1, 0},
      {"filled and sealed", Client::Fills, 0, 0, 0},
      {"InitFailed", Client::InitFailed, 0, 0, 1},
      {"a bad answer", Client::BadAnswer, 0, 0, 1},
      {"closes after New", Client::Closes, 0, 0, 1},
      {"silent until the time-out", Client::Silent, 0, 0, 1},
      {"the seal fails", Client::KeepsAMapping, 0, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lib = library("counted-" + std::to_string(n++));
    if (c.client == Client::Found) fill(lib, 8);
    Counters counters;
    Running session = start(c.client == Client::Refused ? nobody_peer() : own_peer(),
                            SessionOptions{.result_timeout = 100ms, .counters = &counters});
    send_request(session.client.get(), lib.get());
    Reply reply = receive_reply(session.client.get());
    if (c.client == Client::Found || c.client == Client::Refused) {
      (void)session.finish();
    } else {
      Fd module = expect_new(std::move(reply));
      void* mapping = MAP_FAILED;
      switch (c.client) {
        case Client::Fills: send_init_successful(session.client.get(), 1); break;
        case Client::InitFailed: send_raw(session.client.get(), {kInitFailed}); break;
        case Client::BadAnswer: send_raw(session.client.get(), {kInitSuccessful, 1}); break;
        case Client::Closes: session.client.reset(); break;
        case Client::KeepsAMapping:
          ASSERT_EQ(::ftruncate(module.get(), 4096), 0);
          mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, module.get(), 0);
          ASSERT_NE(mapping, MAP_FAILED);
          send_init_successful(session.client.get(), 1);
          break;
        default: break;  // silent
      }
      (void)session.finish();
      if (mapping != MAP_FAILED) ::munmap(mapping, 4096);
    }
    EXPECT_EQ(counters.hits.load(), c.hits);
    EXPECT_EQ(counters.nofile.load(), c.nofile);
    EXPECT_EQ(counters.fill_failures.load(), c.fill_failures);
  }
}

// ---- The first message ----------------------------------------------------

TEST_F(SessionTest, MalformedDescriptorMessageEndsTheSessionBeforeAnyLookup) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> message;  // none: close at once
    bool with_file;
    const char* error;
    const char* cause;  // null: no cause
  };
  const Case cases[] = {
      {"close at once", std::nullopt, false, "Received invalid request",
       "Unexpected message length when receiving file descriptor"},
      {"2 bytes", std::vector<std::uint8_t>{kFound, kFound}, true, "Received invalid request",
       "Unexpected message length when receiving file descriptor"},
      {"2 bytes starting with Request", std::vector<std::uint8_t>{kRequest, 0}, true,
       "Received invalid request", "Unexpected message length when receiving file descriptor"},
      {"byte 0", std::vector<std::uint8_t>{0}, true, "Received invalid request",
       "Unknown message tag: 0"},
      {"byte 7", std::vector<std::uint8_t>{7}, true, "Received invalid request",
       "Unknown message tag: 7"},
      {"byte 255", std::vector<std::uint8_t>{255}, true, "Received invalid request",
       "Unknown message tag: 255"},
      {"tag New", std::vector<std::uint8_t>{kNew}, true,
       "Unexpected Request tag: got New, expected Request", nullptr},
      {"tag InitSuccessful without a file", std::vector<std::uint8_t>{kInitSuccessful}, false,
       "Unexpected Request tag: got InitSuccessful, expected Request", nullptr},
      {"Request without a file", std::vector<std::uint8_t>{kRequest}, false,
       "Received invalid request", "No file descriptor received with request"},
  };
  Fd lib = library("malformed");
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running session = start(own_peer());
    if (c.message) send_raw(session.client.get(), *c.message, c.with_file ? lib.get() : -1);
    else session.client.reset();
    const Result<void> result = session.finish();
    expect_error(result, c.error);
    if (!result) {
      if (c.cause) {
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->message(), c.cause);
      } else {
        EXPECT_EQ(result.error().cause(), nullptr);
      }
    }
    if (session.client) expect_end_of_stream(session.client.get());
  }
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(log.text().find("Received request"), std::string::npos) << log.text();
}

TEST_F(SessionTest, FileThatCannotBeMappedForExecutionIsRefusedBeforeAnyLookup) {
  Fd lib = library("write-only");
  const std::string noexec_dir = path("noexec");
  ASSERT_EQ(::mkdir(noexec_dir.c_str(), 0755), 0);

  // A file on a noexec mount: a child mounts one in a mount namespace of its
  // own and hands back a descriptor, which keeps the mount alive.
  std::vector<Fd> on_noexec = fds_from_child(1, [&](int channel) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(1);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
    if (::mount("tmpfs", noexec_dir.c_str(), "tmpfs", MS_NOEXEC, "size=64k") != 0) _exit(1);
    const std::string file = noexec_dir + "/lib.so";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, "library", 7) != 7) _exit(1);
    send_fds_and_exit(channel, &fd, 1);
  });

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);

  struct Case {
    const char* name;
    Fd file;
  };
  std::vector<Case> cases;
  cases.push_back({"open for writing only", Fd(::open(path("write-only").c_str(), O_WRONLY | O_CLOEXEC))});
  cases.push_back({"a directory", Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
  cases.push_back({"a pipe", std::move(pipe_read)});
  if (on_noexec.size() == 1) cases.push_back({"a file on a noexec mount", std::move(on_noexec[0])});
  else std::printf("note: no noexec mount available here (needs CAP_SYS_ADMIN); that case is left out\n");

  LogCapture log;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.file) << std::strerror(errno);
    Running session = start(own_peer());
    send_request(session.client.get(), c.file.get());
    expect_error(session.finish(), "Could not map file as executable");
    expect_end_of_stream(session.client.get());
  }
  EXPECT_EQ(entries(), 0u) << "the cache is not touched";
  EXPECT_EQ(log.text().find("Received request"), std::string::npos) << log.text();
}

TEST_F(SessionTest, CacheErrorsAfterTheClaimEndTheSession) {
  REQUIRE_ROOT_AND_NOBODY();
  // With room for no entry at all, the lookup's own eviction takes the new
  // entry out of the index again before the session has claimed it.
  Config no_room;
  no_room.max_cache_entries = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;  // after New
    const char* error;
  };
  const Case cases[] = {
      {"InitSuccessful: the entry is no longer indexed", {kInitSuccessful, 1, 0, 0, 0, 0, 0, 0, 0},
       "Entry no longer in cache"},
      {"InitFailed: nothing to remove, only the client's failure", {kInitFailed},
       "Client could not randomize library"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_ = std::make_shared<Mutex<Cache>>(no_room);
    Fd lib = library("no-room-" + std::to_string(n++));
    Running session = start(own_peer());
    send_request(session.client.get(), lib.get());
    Fd module = expect_new(receive_reply(session.client.get()));
    send_raw(session.client.get(), c.answer);
    if (HasFailure()) session.client.reset();
    expect_error(session.finish(), c.error);
    expect_end_of_stream(session.client.get());
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_F(SessionTest, GivingUpNeverRemovesTheEntryThatReplacedOwn) {
  REQUIRE_ROOT_AND_NOBODY();
  Fd lib = library("replaced");
  Running first = start(own_peer());
  send_request(first.client.get(), lib.get());
  Fd old_module = expect_new(receive_reply(first.client.get()));

  // The library changes while the first client fills: the next lookup puts a
  // fresh entry in place of the one being filled, and its client claims it.
  Fd writer(::open(path("replaced").c_str(), O_WRONLY | O_CLOEXEC));
  const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 5}};
  ASSERT_EQ(::futimens(writer.get(), times), 0);
  Running second = start(own_peer());
  send_request(second.client.get(), lib.get());
  Fd new_module = expect_new(receive_reply(second.client.get()));
  EXPECT_FALSE(test::same_file(old_module.get(), new_module.get()));

  send_raw(first.client.get(), {kInitFailed});
  expect_error(first.finish(), "Client could not randomize library");
  ASSERT_EQ(entries(), 1u) << "the replacement stays";

  ASSERT_EQ(::write(new_module.get(), "new copy", 8), 8);
  send_init_successful(second.client.get(), 99);
  expect_ok(second.finish());
  Fd copy = expect_found(request(nobody_peer(), lib), 99);
  EXPECT_TRUE(test::same_file(copy.get(), new_module.get()));
}

// A reload that shrinks the cache evicts an entry while its root client
// fills it; the client then fails, and the session ends with that failure
// alone: the eviction already took the entry out.
TEST_F(SessionTest, ReloadsEvictionIsNoErrorForTheFillerItOvertakes) {
  REQUIRE_ROOT();
  Fd lib = library("overtaken");
  Running session = start(own_peer());
  send_request(session.client.get(), lib.get());
  Fd module = expect_new(receive_reply(session.client.get()));
  Config no_room;
  no_room.max_cache_entries = 0;
  EXPECT_EQ(cache_->lock()->reconfigure(no_room), 1u);
  send_raw(session.client.get(), {kInitFailed});
  expect_error(session.finish(), "Client could not randomize library");
  EXPECT_EQ(entries(), 0u);
}

// ---- Versions of a file ---------------------------------------------------

TEST_F(SessionTest, ChangedModificationTimeGetsAFreshEntry) {
  REQUIRE_ROOT_AND_NOBODY();
  Fd lib = library("changing");
  Fd old_copy = fill(lib, 64);

  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  Fd writer(::open(path("changing").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::futimens(writer.get(), times), 0);

  // A root client is handed a new module file for the new version.
  expect_fresh_module_for_root(lib, old_copy);

  // After yet another change, a client that is not root gets nothing.
  const timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'001, 0}};
  ASSERT_EQ(::futimens(writer.get(), later), 0);
  Fd second_old = fill(lib, 65);
  const timespec latest[2] = {{0, UTIME_OMIT}, {1'000'000'002, 0}};
  ASSERT_EQ(::futimens(writer.get(), latest), 0);
  const std::uint64_t size = total_size();
  expect_no_file(request(nobody_peer(), lib));
  EXPECT_EQ(entries(), 1u) << "the outdated copy stays until root replaces it";
  EXPECT_EQ(total_size(), size);
}

// A file rewritten in place whose modification time was then put back (dd
// conv=notrunc, then touch -d) is another version all the same: its change
// time moved, which nobody but the kernel sets. Its old copy is handed to
// nobody; root is offered a fresh module file.
TEST_F(SessionTest, FileRewrittenWithItsModificationTimePutBackGetsAFreshEntry) {
  REQUIRE_ROOT_AND_NOBODY();
  Fd lib = library("rewritten");
  Fd old_copy = fill(lib, 64);
  expect_found(request(nobody_peer(), lib), 64);
  struct stat before {};
  ASSERT_EQ(::fstat(lib.get(), &before), 0);
  // The kernel stamps change times from a coarse clock: wait until it has
  // moved past the file's, so that the rewrite cannot share its stamp.
  for (auto end = std::chrono::steady_clock::now() + 10s;;) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > before.st_ctim.tv_sec ||
        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the coarse clock never passed the file's change time";
    std::this_thread::sleep_for(1ms);
  }
  Fd writer(::open(path("rewritten").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(writer.get(), "other code", 10, 0), 10);
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::futimens(writer.get(), times), 0);
  struct stat after {};
  ASSERT_EQ(::fstat(lib.get(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  expect_no_file(request(nobody_peer(), lib));
  expect_fresh_module_for_root(lib, old_copy);
}

// ---- Sessions at once -----------------------------------------------------

TEST_F(SessionTest, TwoRootClientsNeverBothInitializeOneEntry) {
  REQUIRE_ROOT();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fd lib = library("race-" + std::to_string(round));
    const std::uint64_t offset = 1000 + round;
    std::array<Running, 2> sessions{start(own_peer()), start(own_peer())};
    send_request(sessions[0].client.get(), lib.get());
    send_request(sessions[1].client.get(), lib.get());

    pollfd ready[2] = {{sessions[0].client.get(), POLLIN, 0}, {sessions[1].client.get(), POLLIN, 0}};
    ASSERT_GT(::poll(ready, 2, 10'000), 0) << "neither session answered";
    const int first = (ready[0].revents & POLLIN) ? 0 : 1;
    const int other = 1 - first;

    const std::vector<std::uint8_t> kNewReply{kNew};
    std::array<std::optional<Reply>, 2> replies;
    replies[first] = receive_reply(sessions[first].client.get());
    int initializers = 0;
    Fd module;
    for (int i : {first, other}) {
      // Waits, if need be, until the other session lets go of the entry.
      if (!replies[i]) replies[i] = receive_reply(sessions[i].client.get());
      Reply& reply = *replies[i];
      if (reply.data == kNewReply) {
        ++initializers;
        module = expect_new(std::move(reply));
        // While this one fills, the other has either answered NoFile
        // already or is still waiting.
        const int j = 1 - i;
        if (!replies[j] && readable_now(sessions[j].client.get()))
          replies[j] = receive_reply(sessions[j].client.get());
        if (replies[j]) {
          EXPECT_EQ(replies[j]->data, std::vector<std::uint8_t>{kNoFile})
              << "answered otherwise while another session held the entry for writing";
        }
        send_init_successful(sessions[i].client.get(), offset);
        expect_ok(sessions[i].finish());
      } else if (reply.data.size() == 9) {
        Fd copy = expect_found(std::move(reply), offset);
        EXPECT_TRUE(module && test::same_file(copy.get(), module.get()))
            << "Found only after the other session filled the entry";
      } else {
        expect_no_file(reply);
      }
    }
    for (Running& s : sessions)
      if (s.result.valid()) expect_ok(s.finish());
    EXPECT_LE(initializers, 1);
  }
}

TEST_F(SessionTest, LostClaimAnswersFromWhatTheInitializerLeft) {
  REQUIRE_ROOT_AND_NOBODY();
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> answer;  // none: the initializer's client closes
    bool found;
    const char* initializer_error;                    // null: none
    bool waiter_is_root = true;
  };
  const Case cases[] = {
      {"InitSuccessful: Found", std::vector<std::uint8_t>{kInitSuccessful, 42, 0, 0, 0, 0, 0, 0, 0},
       true, nullptr},
      {"InitFailed: NoFile, not a second New", std::vector<std::uint8_t>{kInitFailed}, false,
       "Client could not randomize library"},
      {"closed after New: NoFile, not a second New", std::nullopt, false,
       "Unexpected message length (0) when receiving tag"},
      {"not root, InitSuccessful: Found", std::vector<std::uint8_t>{kInitSuccessful, 42, 0, 0, 0, 0, 0, 0, 0},
       true, nullptr, false},
      {"not root, InitFailed: NoFile", std::vector<std::uint8_t>{kInitFailed}, false,
       "Client could not randomize library", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lib = library("lost-claim-" + std::to_string(n++));
    Running initializer = start(own_peer());
    send_request(initializer.client.get(), lib.get());
    Fd module = expect_new(receive_reply(initializer.client.get()));
    ASSERT_EQ(::write(module.get(), "copy", 4), 4);

    // A second client for the key: its lookup completes, its claim fails
    // (or, not being root, it makes none), and it waits for the lock for
    // reading.
    Running waiting = start(c.waiter_is_root ? own_peer() : nobody_peer());
    send_request(waiting.client.get(), lib.get());
    ASSERT_TRUE(blocked_on_a_lock(waiting)) << "the second session never waited for the entry";
    EXPECT_FALSE(readable_now(waiting.client.get())) << "answered while the entry was being filled";

    if (c.answer) send_raw(initializer.client.get(), *c.answer);
    else initializer.client.reset();
    if (c.initializer_error) expect_error(initializer.finish(), c.initializer_error);
    else expect_ok(initializer.finish());

    Reply reply = receive_reply(waiting.client.get());
    if (c.found) {
      Fd copy = expect_found(std::move(reply), 42);
      EXPECT_TRUE(test::same_file(copy.get(), module.get()));
    } else {
      expect_no_file(reply);
    }
    if (HasFailure()) waiting.client.reset();  // a New would wait for an answer
    expect_ok(waiting.finish());
    if (waiting.client) expect_end_of_stream(waiting.client.get());
  }
}

TEST_F(SessionTest, SilentInitializerHoldsUpNoOtherKey) {
  REQUIRE_ROOT_AND_NOBODY();
  Fd silent_lib = library("silent");
  Fd other_lib = library("other");
  Fd refused_lib = library("refused");

  Running silent = start(own_peer());
  send_request(silent.client.get(), silent_lib.get());
  Fd module = expect_new(receive_reply(silent.client.get()));

  // While it says nothing, other keys are served in full.
  fill(other_lib, 7);
  expect_found(request(own_peer(), other_lib), 7);
  expect_no_file(request(nobody_peer(), refused_lib));
  EXPECT_EQ(entries(), 2u);

  silent.client.reset();
  expect_error(silent.finish(), "Unexpected message length (0) when receiving tag");
  EXPECT_EQ(entries(), 1u) << "the silent client's entry is given up";
}

TEST_F(SessionTest, SilentInitializerGivesUpAtTheBoundAndItsKeyIsAnswered) {
  REQUIRE_ROOT();
  Fd lib = library("bounded");
  Running silent = start(own_peer(), SessionOptions{200ms});
  send_request(silent.client.get(), lib.get());
  Fd module = expect_new(receive_reply(silent.client.get()));

  // Another root client for the same key: its lookup completes at once and
  // it answers once the initializer lets go. Seen waiting behind the
  // initializer, it lost the claim and answers NoFile; only a claim that came
  // after the initializer gave up makes it the next initializer.
  Running waiting = start(own_peer());
  send_request(waiting.client.get(), lib.get());
  const bool waited_behind_it =
      blocked_on_a_lock(waiting) && silent.result.wait_for(0s) == std::future_status::timeout;

  expect_error(silent.finish(), Error::from_errno(EAGAIN).message());
  Reply reply = receive_reply(waiting.client.get());
  if (!waited_behind_it && reply.data == std::vector<std::uint8_t>{kNew}) {
    // Its lookup came only after the initializer had given up: it is the
    // initializer of a fresh entry, never of the given-up module file.
    Fd fresh = expect_new(std::move(reply));
    EXPECT_FALSE(test::same_file(fresh.get(), module.get()));
    waiting.client.reset();
    expect_error(waiting.finish(), "Unexpected message length (0) when receiving tag");
  } else {
    expect_no_file(reply);
    expect_ok(waiting.finish());
  }
  EXPECT_EQ(entries(), 0u);
}

// ---- Poisoned locks -------------------------------------------------------

void poison(SharedCache& cache) {
  try {
    auto guard = cache->lock();
    throw Fault("fault while holding the cache's mutex");
  } catch (const Fault&) {
  }
}

TEST_F(SessionTest, PoisonedCacheMutexFailsTheLookup) {
  Fd lib = library("poisoned-mutex");
  poison(cache_);
  Running session = start(own_peer());
  send_request(session.client.get(), lib.get());
  expect_error(session.finish(), "Could not lock cache");
  expect_end_of_stream(session.client.get());
  EXPECT_EQ(entries(), 0u);
}

// With the cache's mutex poisoned during the filling, the entry stays in the
// index: counted by nobody, or given up (Invalid) but not taken out. A
// failed filling still reports its own error.
TEST_F(SessionTest, CacheMutexPoisonedWhileFillingFailsTheCommitOrDiscard) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> answer;  // none: the client closes
    const char* error;
    BinaryState left;
  };
  const Case cases[] = {
      {"InitSuccessful: finalized but not counted", std::vector<std::uint8_t>{kInitSuccessful, 9, 0, 0, 0, 0, 0, 0, 0},
       "Could not lock cache", BinaryState::Finalized},
      {"InitFailed: given up, left in the index", std::vector<std::uint8_t>{kInitFailed}, "Could not lock cache",
       BinaryState::Invalid},
      {"closed after New: its own error, given up, left in the index", std::nullopt,
       "Unexpected message length (0) when receiving tag", BinaryState::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_ = std::make_shared<Mutex<Cache>>(Config{});
    Fd lib = library("poisoned-late");
    SharedBinary entry = *cache_->lock()->get(key_of(lib), modified_of(lib));
    Running session = start(own_peer());
    send_request(session.client.get(), lib.get());
    Fd module = expect_new(receive_reply(session.client.get()));
    ASSERT_EQ(::write(module.get(), "copy", 4), 4);
    poison(cache_);
    if (c.answer) send_raw(session.client.get(), *c.answer);
    else session.client.reset();
    expect_error(session.finish(), c.error);
    if (session.client) expect_end_of_stream(session.client.get());
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(total_size(), 0u);
    EXPECT_EQ(entry->unlocked().published_state(), c.left);
    EXPECT_EQ(cache_->lock()->lru_keys(), std::vector<Key>{key_of(lib)});
  }
}

TEST_F(SessionTest, EntryLockPoisonedAfterTheLookupIsNeverClaimed) {
  struct Case {
    const char* name;
    bool root;
  };
  static constexpr Case kCases[] = {{"root client", true}, {"client that is not root", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.root ? ::geteuid() != 0 : ::geteuid() == 0 && !test::is_real_root()) {
      std::printf("note: the row \"%s\" is left out: this process has no peer of that uid\n", c.name);
      continue;
    }
    cache_ = std::make_shared<Mutex<Cache>>(Config{});
    Fd lib = library(std::string("poisoned-entry-") + (c.root ? "root" : "nobody"));
    SharedBinary entry = *cache_->lock()->get(key_of(lib), modified_of(lib));

    LogCapture log;
    Running session = start(c.root ? own_peer() : nobody_peer());
    try {
      // The test fills the entry itself; the session's lookup finds it (and
      // takes a share of it) while the entry's lock is held for writing.
      auto writer = entry->write();
      send_request(session.client.get(), lib.get());
      for (int i = 0; i < 10'000 && entry.use_count() < 3; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(entry.use_count(), 3) << "the session never obtained the entry";
      throw Fault("fault while filling");
    } catch (const Fault&) {
    }
    ASSERT_TRUE(entry->is_poisoned());
    expect_error(session.finish(), "Could not lock cached file for reading");
    expect_end_of_stream(session.client.get());
    EXPECT_EQ(log.text().find("Validating connection"), std::string::npos) << log.text();
    EXPECT_EQ(entries(), 1u);
  }
}

// ---- Resources ------------------------------------------------------------

// Every descriptor a session received or opened is closed when it ends,
// and the cache's memory files go with the cache. The sessions that end
// before any module file is handed out need no root.
TEST_F(SessionTest, RefusedAndMalformedSessionsCloseEverythingTheyReceivedOrOpened) {
  REQUIRE_NOBODY();
  Fd lib = library("leak");
  Fd other = library("leak-other");
  const std::size_t before = test::open_fd_count();
  {
    expect_no_file(request(nobody_peer(), other));

    for (std::vector<std::uint8_t> message : {std::vector<std::uint8_t>{kNew},
                                              std::vector<std::uint8_t>{7},
                                              std::vector<std::uint8_t>{kRequest, kRequest}}) {
      Running session = start(own_peer());
      send_raw(session.client.get(), message, lib.get());
      EXPECT_FALSE(session.finish().has_value());
    }
    {
      Running session = start(own_peer());
      send_raw(session.client.get(), {kRequest});
      EXPECT_FALSE(session.finish().has_value());
    }
    {
      Fd write_only(::open(path("leak").c_str(), O_WRONLY | O_CLOEXEC));
      Running session = start(own_peer());
      send_request(session.client.get(), write_only.get());
      EXPECT_FALSE(session.finish().has_value());
    }
    cache_.reset();
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST_F(SessionTest, FillingsAndTheirFailuresCloseEverythingTheyReceivedOrOpened) {
  REQUIRE_ROOT_AND_NOBODY();
  Fd lib = library("leak");
  Fd other = library("leak-other");
  const std::size_t before = test::open_fd_count();
  {
    Fd module = fill(lib, 1);
    expect_found(request(own_peer(), lib), 1);
    expect_found(request(nobody_peer(), lib), 1);

    for (std::vector<std::uint8_t> answer : {std::vector<std::uint8_t>{kInitFailed},
                                             std::vector<std::uint8_t>{kFound}}) {
      Running session = start(own_peer());
      send_request(session.client.get(), other.get());
      Fd fresh = expect_new(receive_reply(session.client.get()));
      send_raw(session.client.get(), answer);
      EXPECT_FALSE(session.finish().has_value());
    }
    cache_.reset();  // the cache's memory files go with it
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

}  // namespace
}  // namespace velmora::connection
