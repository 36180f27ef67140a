// velmora_client against a scripted stand-in daemon, through both of its
// interfaces (the C functions and the header-only C++ wrapper over them):
// the three replies, the reports after New, replies that break the wire
// format (nothing may leak), the deadline against a silent daemon, a full
// backlog and signals, the failures of reaching the daemon at all, the
// rules for growing structs, and velmora_dlopen on each of its paths.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.h>
#include <velmora/client.hpp>

#include "support/elf_image.hpp"
#include "support/fake_daemon.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/short_enums.h"

extern char** environ;

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;
using After = FakeDaemon::After;
using Descriptor = FakeDaemon::Descriptor;
using Bytes = std::vector<unsigned char>;

const Bytes kFound4096 = {3, 0x00, 0x10, 0, 0, 0, 0, 0, 0};

// The deadline where the stand-in answers: generous on a loaded machine.
constexpr std::chrono::milliseconds kPatient{10000};

// The two ways into the library.
enum class Api { Cpp, C };
constexpr Api kApis[] = {Api::Cpp, Api::C};
const char* name_of(Api api) { return api == Api::Cpp ? "C++ wrapper" : "C interface"; }

// What one request brought, whichever interface made it: the error (an
// errno value and the message), or the reply, with its descriptor owned
// and, after New, the exchange as the wrapper's New.
struct Asked {
  int error = 0;
  std::string message;
  int kind = 0;  // VELMORA_FOUND, VELMORA_NO_FILE, VELMORA_NEW
  vc::UniqueFd file;
  std::uint64_t offset = 0;
  std::optional<vc::New> fresh;
};

Asked ask(Api api, int library, const std::string& socket_path, std::chrono::milliseconds deadline) {
  Asked asked;
  if (api == Api::Cpp) {
    auto reply = vc::request(library, {.socket_path = socket_path, .timeout = deadline});
    if (!reply) {
      asked.error = reply.error().code().value();
      asked.message = reply.error().message();
    } else if (auto* found = std::get_if<vc::Found>(&*reply)) {
      asked.kind = VELMORA_FOUND;
      asked.file = std::move(found->file);
      asked.offset = found->reloc_list_offset;
    } else if (auto* fresh = std::get_if<vc::New>(&*reply)) {
      asked.kind = VELMORA_NEW;
      asked.fresh.emplace(std::move(*fresh));
    } else {
      asked.kind = VELMORA_NO_FILE;
    }
    return asked;
  }
  velmora_options options = VELMORA_OPTIONS_INIT;
  options.socket_path = socket_path.c_str();
  options.deadline_ms = deadline.count();
  velmora_reply reply = VELMORA_REPLY_INIT;
  int rc = velmora_request(library, &options, &reply);
  if (rc < 0) {
    asked.error = -rc;
    asked.message = velmora_last_error();
    // Nothing is handed out after a failure.
    EXPECT_EQ(reply.kind, 0);
    EXPECT_EQ(reply.fd, -1);
    EXPECT_EQ(reply.fill, nullptr);
    return asked;
  }
  asked.kind = reply.kind;
  asked.offset = reply.reloc_list_offset;
  EXPECT_EQ(reply.fill != nullptr, reply.kind == VELMORA_NEW);
  EXPECT_EQ(reply.fd >= 0, reply.kind != VELMORA_NO_FILE);
  if (reply.kind == VELMORA_NEW)
    asked.fresh.emplace(reply.fill, vc::UniqueFd(reply.fd));
  else
    asked.file.reset(reply.fd);
  return asked;
}

// A library file to ask about: any readable file serves the stand-in.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(library_, 0);
    fds_before_ = open_fd_count();
  }
  void TearDown() override { ::close(library_); }

  Asked ask(Api api, const FakeDaemon& daemon, std::chrono::milliseconds deadline = kPatient) {
    return velmora::test::ask(api, library_, daemon.socket_path(), deadline);
  }

  // The stand-in saw exactly one Request: the byte 1 with the library's
  // descriptor beside it.
  void expect_request(const FakeDaemon::Seen& seen) {
    ASSERT_TRUE(seen.connected);
    EXPECT_EQ(seen.request, Bytes{1});
    EXPECT_EQ(seen.request_fds, 1);
    struct stat st {};
    ASSERT_EQ(::fstat(library_, &st), 0);
    EXPECT_EQ(seen.request_file.st_ino, st.st_ino);
    EXPECT_EQ(seen.request_file.st_dev, st.st_dev);
  }

  int library_ = -1;
  std::size_t fds_before_ = 0;
};

bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a forked child wrote to report[1] before it ended, checking that it
// ended well; closes both ends in the parent.
std::string report_of_child(pid_t child, const int report[2]) {
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return outcome;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST_F(ClientTest, FoundHandsOverTheCopyAndItsOffset) {
  struct Case {
    const char* name;
    Bytes reply;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"offset 4096", kFound4096, 4096},
      {"offset 0", {3, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"all eight bytes, little-endian", {3, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0x1122334455667788},
  };
  for (Api api : kApis) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(api)) + ", " + c.name);
      {
        FakeDaemon daemon({c.reply, 1});
        Asked asked = ask(api, daemon);
        const auto& seen = daemon.finish();
        expect_request(seen);
        ASSERT_EQ(asked.error, 0) << asked.message;
        ASSERT_EQ(asked.kind, VELMORA_FOUND);
        EXPECT_EQ(asked.offset, c.offset);
        EXPECT_EQ(inode_of(asked.file.get()), seen.sent_file.st_ino);
        EXPECT_TRUE(is_cloexec(asked.file.get()));
      }
      EXPECT_EQ(open_fd_count(), fds_before_);
    }
  }
}

// NoFile, also with no limit on the wait: a negative deadline waits as long
// as the daemon takes.
TEST_F(ClientTest, NoFileHandsOutNothing) {
  for (Api api : kApis) {
    for (auto deadline : {kPatient, -1ms}) {
      SCOPED_TRACE(std::string(name_of(api)) + ", deadline " + std::to_string(deadline.count()) + " ms");
      {
        FakeDaemon daemon(Bytes{4});
        Asked asked = ask(api, daemon, deadline);
        expect_request(daemon.finish());
        ASSERT_EQ(asked.error, 0) << asked.message;
        EXPECT_EQ(asked.kind, VELMORA_NO_FILE);
        EXPECT_FALSE(asked.file);
      }
      EXPECT_EQ(open_fd_count(), fds_before_);
    }
  }
}

// After New the caller gets an empty module file at offset 0, even one that
// a failed filling left bytes in, and its report reaches the daemon as
// exactly one message.
TEST_F(ClientTest, NewIsReportedOnceAsSuccessFailureOrAClosedConnection) {
  enum class Report { Success, Failure, Drop };
  struct Case {
    const char* name;
    Report report;
    Bytes result;  // what the daemon reads; empty: the connection closed
  };
  const Case cases[] = {
      {"InitSuccessful with its offset", Report::Success, {5, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"InitFailed", Report::Failure, {6}},
      {"dropped without a report", Report::Drop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon({{2}, 1, After::ReadResult, "left by a failed filling"});
    {
      auto reply = vc::request(library_, {.socket_path = daemon.socket_path(), .timeout = kPatient});
      ASSERT_TRUE(reply) << reply.error().message();
      auto* fresh = std::get_if<vc::New>(&*reply);
      ASSERT_NE(fresh, nullptr);
      int module = fresh->module_file();
      EXPECT_TRUE(is_cloexec(module));
      struct stat st {};
      ASSERT_EQ(::fstat(module, &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(::lseek(module, 0, SEEK_CUR), 0);
      ASSERT_EQ(::write(module, "copy", 4), 4);

      EXPECT_FALSE(fresh->reported());
      if (c.report != Report::Drop) {
        auto done = c.report == Report::Success ? fresh->report_success(0x1122334455667788) : fresh->report_failure();
        EXPECT_TRUE(done) << done.error().message();
        EXPECT_TRUE(fresh->reported());
        auto again = fresh->report_failure();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code(), std::errc::invalid_argument);
      }
    }
    const auto& seen = daemon.finish();
    expect_request(seen);
    ASSERT_TRUE(seen.result_read);
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.result_fds, 0);
    EXPECT_EQ(seen.module_after, "copy");
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// The same through the C functions, each of which ends the exchange and
// frees it.
TEST_F(ClientTest, NewIsEndedByEachCFunction) {
  struct Case {
    const char* name;
    int (*end)(velmora_fill*);
    Bytes result;
  };
  const Case ends[] = {
      {"success", [](velmora_fill* fill) { return velmora_report_success(fill, 0x1000); }, {5, 0, 0x10, 0, 0, 0, 0, 0, 0}},
      {"failure", [](velmora_fill* fill) { return velmora_report_failure(fill); }, {6}},
      {"release", [](velmora_fill* fill) { velmora_release(fill); return 0; }, {}},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon({{2}, 1, After::ReadResult, "left by a failed filling"});
    velmora_options options = VELMORA_OPTIONS_INIT;
    options.socket_path = daemon.socket_path().c_str();
    options.deadline_ms = kPatient.count();
    velmora_reply reply = VELMORA_REPLY_INIT;
    ASSERT_EQ(velmora_request(library_, &options, &reply), 0) << velmora_last_error();
    ASSERT_EQ(reply.kind, VELMORA_NEW);
    ASSERT_NE(reply.fill, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(reply.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::write(reply.fd, "copy", 4), 4);
    EXPECT_EQ(c.end(reply.fill), 0) << velmora_last_error();
    ::close(reply.fd);
    const auto& seen = daemon.finish();
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.module_after, "copy");
  }
  EXPECT_EQ(velmora_report_success(nullptr, 0), -EINVAL);
  EXPECT_EQ(velmora_report_failure(nullptr), -EINVAL);
  velmora_release(nullptr);
  EXPECT_EQ(open_fd_count(), fds_before_);
}

TEST_F(ClientTest, RepliesThatBreakTheWireFormatFailAndLeakNothing) {
  struct Case {
    const char* name;
    Bytes reply;
    int fds;
    std::errc code;
    const char* message;
  };
  const Case cases[] = {
      {"Found with two descriptors", kFound4096, 2, std::errc::protocol_error,
       "malformed Found reply: 9 data bytes, 2 descriptors"},
      {"Found without a descriptor", kFound4096, 0, std::errc::protocol_error,
       "malformed Found reply: 9 data bytes, 0 descriptors"},
      {"Found cut short", {3, 0, 0x10, 0, 0}, 1, std::errc::protocol_error,
       "malformed Found reply: 5 data bytes, 1 descriptor"},
      {"Found one byte too long", {3, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, 1, std::errc::protocol_error,
       "malformed Found reply: 10 data bytes, 1 descriptor"},
      {"NoFile with a descriptor", {4}, 1, std::errc::protocol_error,
       "malformed NoFile reply: 1 data bytes, 1 descriptor"},
      {"NoFile of nine bytes", {4, 0, 0, 0, 0, 0, 0, 0, 0}, 0, std::errc::protocol_error,
       "malformed NoFile reply: 9 data bytes, 0 descriptors"},
      {"New without a descriptor", {2}, 0, std::errc::protocol_error,
       "malformed New reply: 1 data bytes, 0 descriptors"},
      {"New with two descriptors", {2}, 2, std::errc::protocol_error,
       "malformed New reply: 1 data bytes, 2 descriptors"},
      {"more descriptors than the buffer holds", kFound4096, 3, std::errc::protocol_error,
       "reply carried more descriptors than fit in its buffer"},
      {"unknown tag with a descriptor", {7}, 1, std::errc::protocol_error, "unexpected reply tag 7"},
      {"tag 0", {0}, 0, std::errc::protocol_error, "unexpected reply tag 0"},
      {"a client's tag", {5, 0, 0, 0, 0, 0, 0, 0, 0}, 0, std::errc::protocol_error, "unexpected reply tag 5"},
      {"no reply at all", {}, 0, std::errc::connection_reset, "daemon closed the connection"},
  };
  for (Api api : kApis) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(api)) + ", " + c.name);
      {
        FakeDaemon daemon({c.reply, c.fds});
        Asked asked = ask(api, daemon);
        expect_request(daemon.finish());
        EXPECT_EQ(asked.error, static_cast<int>(c.code));
        EXPECT_EQ(asked.message, c.message);
        EXPECT_EQ(asked.kind, 0);
      }
      EXPECT_EQ(open_fd_count(), fds_before_);
    }
  }
}

// The deadline bounds the whole exchange: a daemon that never replies, or
// never closes after a report, costs the caller its deadline and nothing
// else; a deadline of 0 does not wait at all.
TEST_F(ClientTest, SilentDaemonTimesOut) {
  for (Api api : kApis) {
    for (auto deadline : {50ms, 0ms}) {
      SCOPED_TRACE(std::string(name_of(api)) + ", deadline " + std::to_string(deadline.count()) + " ms");
      FakeDaemon daemon({{}, 0, After::Hang});
      Asked asked = ask(api, daemon, deadline);
      EXPECT_EQ(asked.error, ETIMEDOUT);
      EXPECT_EQ(asked.message, "no reply from the daemon within " + std::to_string(deadline.count()) + " ms");
    }
    {
      SCOPED_TRACE(std::string(name_of(api)) + ", report");
      FakeDaemon daemon({{2}, 1, After::ReadResultThenLinger});
      Asked asked = ask(api, daemon, 50ms);
      ASSERT_EQ(asked.kind, VELMORA_NEW) << asked.message;
      auto reported = asked.fresh->report_success(1);
      ASSERT_FALSE(reported);
      EXPECT_EQ(reported.error().code(), std::errc::timed_out);
      EXPECT_EQ(reported.error().message(), "no end of the exchange from the daemon within 50 ms");
      asked.fresh.reset();
      EXPECT_EQ(daemon.finish().result, (Bytes{5, 1, 0, 0, 0, 0, 0, 0, 0}));
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// Delivers SIGALRM to the calling thread every millisecond, through a
// handler installed without SA_RESTART, for as long as it lives: every
// blocking call of that thread keeps being cut short with EINTR.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = [](int) { delivered.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGALRM, &action, &previous_), 0);
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc 2.36 does not define
    EXPECT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer_), 0);
    itimerspec every{{0, 1000000}, {0, 1000000}};
    EXPECT_EQ(::timer_settime(timer_, 0, &every, nullptr), 0);
  }
  ~SignalStorm() {
    ::timer_delete(timer_);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  static inline std::atomic<int> delivered{0};

 private:
  struct sigaction previous_ {};
  timer_t timer_{};
};

// A wait that a signal interrupts goes on with what is left of the
// deadline: the caller sees the time-out, never EINTR.
TEST_F(ClientTest, SignalsDoNotEndAWaitEarly) {
  for (Api api : kApis) {
    SCOPED_TRACE(name_of(api));
    FakeDaemon daemon({{}, 0, After::Hang});
    int before = SignalStorm::delivered.load();
    Asked asked;
    {
      SignalStorm storm;
      asked = ask(api, daemon, 300ms);
    }
    ASSERT_GT(SignalStorm::delivered.load(), before) << "no signal arrived during the wait: the test proves nothing";
    EXPECT_EQ(asked.error, ETIMEDOUT) << asked.message;
    EXPECT_EQ(asked.message, "no reply from the daemon within 300 ms");
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// A listener whose backlog is full keeps connect waiting; the deadline ends
// that wait too, with or without signals cutting it short. Should the wait
// not end (a connect without a bound), a watchdog accepts what is queued
// after a generous while, so the test fails instead of hanging.
TEST_F(ClientTest, FullBacklogTimesOutTheConnect) {
  TempDir dir;
  const std::string path = dir.file("full");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(s);
      break;
    }
    queued.push_back(s);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  for (Api api : kApis) {
    for (bool signals : {false, true}) {
      SCOPED_TRACE(std::string(name_of(api)) + (signals ? ", with signals" : ", without signals"));
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
      std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 30s, [&] { return done; })) return;
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        while (true) {
          int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (accepted < 0) break;
          ::close(accepted);
        }
      });
      Asked asked;
      {
        std::optional<SignalStorm> storm;
        if (signals) storm.emplace();
        asked = velmora::test::ask(api, library_, path, 200ms);
      }
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      changed.notify_all();
      watchdog.join();
      EXPECT_EQ(asked.error, ETIMEDOUT) << asked.message;
      EXPECT_EQ(asked.message, "connect " + path + ": timed out after 200 ms");
    }
  }
  for (int s : queued) ::close(s);
  ::close(listener);
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// A report to a daemon that has gone away is an error, not a SIGPIPE.
TEST_F(ClientTest, ReportAfterTheDaemonClosedIsAnError) {
  FakeDaemon daemon({{2}, 1, After::Close});
  auto reply = vc::request(library_, {.socket_path = daemon.socket_path(), .timeout = kPatient});
  daemon.finish();
  ASSERT_TRUE(reply) << reply.error().message();
  auto reported = std::get<vc::New>(*reply).report_success(4096);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().code(), std::errc::connection_reset);
  EXPECT_EQ(reported.error().message(), "daemon closed the connection");
}

TEST_F(ClientTest, UnreachableDaemonAndBadArguments) {
  TempDir dir;
  // A socket file that nobody listens on any more.
  const std::string stale = dir.file("stale");
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
  }
  const std::string missing = dir.file("missing");
  const std::string too_long(200, 'x');
  const int before = static_cast<int>(open_fd_count());

  struct Case {
    const char* name;
    std::string path;
    int library;  // -2: the test's library
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"no socket file", missing, -2, ENOENT, "connect " + missing + ": No such file or directory"},
      {"nobody listening", stale, -2, ECONNREFUSED, "connect " + stale + ": Connection refused"},
      {"path too long for a socket", too_long, -2, ENAMETOOLONG, "connect " + too_long + ": File name too long"},
      {"empty path", "", -2, EINVAL, "empty socket path"},
      {"no library descriptor", missing, -1, EINVAL, "invalid library descriptor -1"},
  };
  for (Api api : kApis) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(api)) + ", " + c.name);
      Asked asked = velmora::test::ask(api, c.library == -2 ? library_ : c.library, c.path, 1000ms);
      EXPECT_EQ(asked.error, c.code);
      EXPECT_EQ(asked.message, c.message);
      EXPECT_EQ(static_cast<int>(open_fd_count()), before);
    }
  }
  EXPECT_STREQ(velmora_strerror(-EPROTO), "Protocol error");
  EXPECT_STREQ(velmora_strerror(-ETIMEDOUT), "Connection timed out");
  EXPECT_STREQ(velmora_strerror(0), "success");
}

TEST_F(ClientTest, DescriptorThatIsNotOpenFailsTheSend) {
  for (Api api : kApis) {
    SCOPED_TRACE(name_of(api));
    {
      FakeDaemon daemon(Bytes{4});
      // High enough that the client's own socket cannot take the number.
      int closed = ::fcntl(library_, F_DUPFD_CLOEXEC, 1000);
      ::close(closed);
      Asked asked = velmora::test::ask(api, closed, daemon.socket_path(), kPatient);
      const auto& seen = daemon.finish();
      EXPECT_EQ(asked.error, EBADF);
      EXPECT_EQ(asked.message, "send Request: Bad file descriptor");
      EXPECT_TRUE(seen.request.empty());
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
}

// The structs that may grow: an older, smaller one is taken with defaults
// for what it lacks; a newer, larger one is taken when what this library
// does not know is unset, and a reply's unknown tail is zeroed.
TEST_F(ClientTest, StructsOfOtherSizes) {
  struct Options {
    velmora_options known;
    std::uint64_t later;  // a field of a later version
  };
  struct Reply {
    velmora_reply known;
    std::uint64_t later;
  };
  struct Case {
    const char* name;
    std::size_t options_size;
    std::uint64_t flags;
    std::uint64_t later_option;
    std::size_t reply_size;
    int rc;
    std::string message;  // when rc < 0
  };
  const Case cases[] = {
      {"this version's structs", sizeof(velmora_options), 0, 0, sizeof(velmora_reply), 0, ""},
      {"options without deadline and flags", offsetof(velmora_options, deadline_ms), 0, 0, sizeof(velmora_reply), 0,
       ""},
      {"larger structs, later fields unset", sizeof(Options), 0, 0, sizeof(Reply), 0, ""},
      {"larger options with a later field set", sizeof(Options), 0, 1, sizeof(Reply), -E2BIG,
       "options set a field unknown to this library (byte " + std::to_string(offsetof(Options, later)) + ")"},
      {"unknown flags", sizeof(velmora_options), 4, 0, sizeof(velmora_reply), -EINVAL, "unknown option flags 0x4"},
      {"options smaller than their size field", 4, 0, 0, sizeof(velmora_reply), -EINVAL,
       "options size 4 is too small"},
      {"reply without its last field", sizeof(velmora_options), 0, 0, offsetof(velmora_reply, fill), -EINVAL,
       "reply size " + std::to_string(offsetof(velmora_reply, fill)) + " is smaller than the smallest reply (" +
           std::to_string(sizeof(velmora_reply)) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in only where the call gets as far as connecting.
    std::optional<FakeDaemon> daemon;
    if (c.rc == 0) daemon.emplace(FakeDaemon::Script{kFound4096, 1});
    const std::string socket_path = daemon ? daemon->socket_path() : "unused";
    Options options{};
    options.known.size = c.options_size;
    options.known.socket_path = socket_path.c_str();
    if (c.options_size > offsetof(velmora_options, deadline_ms)) options.known.deadline_ms = kPatient.count();
    options.known.flags = c.flags;
    options.later = c.later_option;
    Reply reply;
    std::memset(&reply, 0xAB, sizeof reply);
    reply.known.size = c.reply_size;
    int rc = velmora_request(library_, &options.known, &reply.known);
    EXPECT_EQ(rc, c.rc) << velmora_last_error();
    if (rc < 0 || c.rc < 0) {
      EXPECT_EQ(velmora_last_error(), c.message);
      if (rc == 0) ::close(reply.known.fd);
      continue;
    }
    daemon->finish();
    EXPECT_EQ(reply.known.kind, VELMORA_FOUND);
    EXPECT_EQ(reply.known.reloc_list_offset, 4096u);
    EXPECT_EQ(reply.known.fill, nullptr);
    if (c.reply_size == sizeof(Reply)) {
      EXPECT_EQ(reply.later, 0u);
    } else {
      EXPECT_EQ(reply.later, 0xABABABABABABABABu) << "written beyond the reply's size";
    }
    ::close(reply.known.fd);
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// A Found copy is taken only when nobody can change it any more: a memfd
// whose sender could still rewrite it, a FIFO (on which the loader would
// block) and a directory are refused as broken replies, and closed.
TEST_F(ClientTest, CopiesThatAreNotSealedRegularFilesAreRefused) {
  struct Case {
    const char* name;
    Descriptor descriptor;
    const char* message;
  };
  const Case cases[] = {
      {"unsealed memfd", Descriptor::UnsealedMemfd, "Found copy is not sealed (seals 0x0, wanted 0xf)"},
      {"FIFO", Descriptor::Fifo, "Found copy is not a regular file (mode 010600)"},
      {"directory", Descriptor::Directory, "Found copy is not a regular file (mode 040700)"},
  };
  for (Api api : kApis) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(api)) + ", " + c.name);
      {
        FakeDaemon daemon({kFound4096, 1, After::Close, "AAAA-original-text", c.descriptor});
        Asked asked = ask(api, daemon);
        expect_request(daemon.finish());
        EXPECT_EQ(asked.error, EPROTO);
        EXPECT_EQ(asked.message, c.message);
        EXPECT_EQ(asked.kind, 0);
        EXPECT_FALSE(asked.file);
      }
      EXPECT_EQ(open_fd_count(), fds_before_);
    }
  }
}

// At the descriptor limit the kernel cannot install the reply's descriptor
// (it cuts the control data short): that is EMFILE, not a broken reply.
// Run in a child, whose limit leaves exactly one number free, for the
// connection.
TEST_F(ClientTest, DescriptorThatCannotBeInstalledIsEmfile) {
  for (Api api : kApis) {
    SCOPED_TRACE(name_of(api));
    FakeDaemon daemon({kFound4096, 1});
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(highest) + 2;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int last = -1;
      for (int fd; (fd = ::fcntl(library_, F_DUPFD_CLOEXEC, 0)) >= 0;) last = fd;
      ::close(last);
      Asked asked = velmora::test::ask(api, library_, daemon.socket_path(), kPatient);
      std::string outcome = std::to_string(asked.error) + " " + asked.message;
      (void)!::write(report[1], outcome.data(), outcome.size());
      ::_exit(0);
    }
    const std::string outcome = report_of_child(child, report);
    expect_request(daemon.finish());
    EXPECT_EQ(outcome, std::to_string(EMFILE) + " reply's descriptor could not be received: Too many open files");
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// A deadline longer than the clock can count is no limit at all, never an
// instant time-out: the reply that comes after 200 ms is read.
TEST_F(ClientTest, LongestDeadlineWaitsForALateReply) {
  for (Api api : kApis) {
    SCOPED_TRACE(name_of(api));
    FakeDaemon daemon({{4}, 0, After::Close, "", Descriptor::Auto, 200ms});
    Asked asked = ask(api, daemon, std::chrono::milliseconds(INT64_MAX));
    expect_request(daemon.finish());
    EXPECT_EQ(asked.error, 0) << asked.message;
    EXPECT_EQ(asked.kind, VELMORA_NO_FILE);
  }
}

// A consumer built with -fshort-enums reads the enums the library writes,
// and nothing beyond them is written.
TEST_F(ClientTest, ShortEnumsConsumerReadsKindAndSource) {
  {
    FakeDaemon daemon({kFound4096, 1});
    short_enums_result result{};
    ASSERT_EQ(short_enums_request(library_, daemon.socket_path().c_str(), &result), 0) << velmora_last_error();
    daemon.finish();
    EXPECT_EQ(result.kind, VELMORA_FOUND);
    EXPECT_EQ(result.offset, 4096u);
    ::close(result.fd);
  }
  {
    FakeDaemon daemon(Bytes{4});
    short_enums_result result{};
    ::setenv("VELMORA_MIN_SIZE", "0", 1);  // the plugin is small: it is asked for all the same
    void* handle = short_enums_dlopen(VELMORA_TEST_PLUGIN_7, daemon.socket_path().c_str(), &result);
    ::unsetenv("VELMORA_MIN_SIZE");
    daemon.finish();
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(result.source, VELMORA_SOURCE_NO_COPY);
    EXPECT_TRUE(result.after_intact);
    ::dlclose(handle);
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

TEST(ClientVersion, LibraryIsTheHeadersVersion) {
  EXPECT_STREQ(velmora_version(), VELMORA_VERSION_STRING);
  EXPECT_EQ(VELMORA_VERSION, VELMORA_VERSION_MAJOR * 10000 + VELMORA_VERSION_MINOR * 100 + VELMORA_VERSION_PATCH);
}

// velmora_dlopen against the stand-in: the file it is asked to load answers
// 7, the copy the daemon hands out answers 42, so what the loaded library
// returns tells which was loaded.
class ClientDlopen : public ClientTest {
 protected:
  // The plugins are small: every one is asked for.
  void SetUp() override {
    ::setenv("VELMORA_MIN_SIZE", "0", 1);
    ClientTest::SetUp();
  }
  void TearDown() override {
    ClientTest::TearDown();
    ::unsetenv("VELMORA_MIN_SIZE");
  }

  static std::string bytes_of(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::string bytes = contents_of(fd);
    ::close(fd);
    return bytes;
  }

  static ino_t inode_of_path(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
  }

  // The answer of the library behind `handle`, or -1.
  static int answer_of(void* handle) {
    auto* answer = reinterpret_cast<int (*)()>(::dlsym(handle, "velmora_test_answer"));
    return answer ? answer() : -1;
  }

  void* load(const std::string& socket_path, velmora_source* source, const char* path = VELMORA_TEST_PLUGIN_7) {
    velmora_options options = VELMORA_OPTIONS_INIT;
    options.socket_path = socket_path.c_str();
    options.deadline_ms = kPatient.count();
    return velmora_dlopen(path, RTLD_NOW | RTLD_LOCAL, &options, source);
  }
};

TEST_F(ClientDlopen, EachPathLoadsTheCopyOrTheFile) {
  const std::string copy = bytes_of(VELMORA_TEST_PLUGIN_42);
  ASSERT_FALSE(copy.empty());
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<FakeDaemon::Script> script;  // none: no daemon
    velmora_source source;
    int answer;
    Bytes result;         // what the stand-in read after its reply
    std::string message;  // velmora_last_error() after VELMORA_SOURCE_FAILED
  };
  const Case cases[] = {
      {"Found", FakeDaemon::Script{kFound4096, 1, After::Close, copy}, VELMORA_SOURCE_COPY, 42, {}, ""},
      {"NoFile", FakeDaemon::Script{{4}}, VELMORA_SOURCE_NO_COPY, 7, {}, ""},
      // Declined by closing: no second exchange.
      {"New is declined", FakeDaemon::Script{{2}, 1, After::ReadResult}, VELMORA_SOURCE_DECLINED, 7, {}, ""},
      {"no daemon", std::nullopt, VELMORA_SOURCE_FAILED, 7, {},
       "connect " + dir.file("none") + ": No such file or directory"},
      {"a copy that does not load", FakeDaemon::Script{kFound4096, 1, After::Close, "not a library"},
       VELMORA_SOURCE_FAILED, 7, {}, "the copy is shorter than an ELF header"},
      {"a broken reply", FakeDaemon::Script{{9}}, VELMORA_SOURCE_FAILED, 7, {}, "unexpected reply tag 9"},
      // Copies that cannot be proven immutable, or would block the loader.
      {"an unsealed copy", FakeDaemon::Script{kFound4096, 1, After::Close, copy, Descriptor::UnsealedMemfd},
       VELMORA_SOURCE_FAILED, 7, {}, "Found copy is not sealed"},
      {"a FIFO", FakeDaemon::Script{kFound4096, 1, After::Close, "", Descriptor::Fifo}, VELMORA_SOURCE_FAILED, 7, {},
       "Found copy is not a regular file"},
      {"a directory", FakeDaemon::Script{kFound4096, 1, After::Close, "", Descriptor::Directory},
       VELMORA_SOURCE_FAILED, 7, {}, "Found copy is not a regular file"},
      // Another library's copy (it has no soname, the file has one).
      {"a copy of another library", FakeDaemon::Script{kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_ORIGIN)},
       VELMORA_SOURCE_FAILED, 7, {}, "the copy's DT_SONAME is not the library's"},
      // Its strings lie far apart (a needed soname of 5000 characters): all
      // are read before the soname is compared.
      {"a copy of another library, its names far apart",
       FakeDaemon::Script{kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_ORIGIN_FAR)},
       VELMORA_SOURCE_FAILED, 7, {}, "the copy's DT_SONAME is not the library's"},
  };
  // A loaded copy keeps its descriptor as long as it is loaded: the next
  // call after its dlclose gives it back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeDaemon> daemon;
    if (c.script) daemon.emplace(*c.script);
    velmora_source source{};
    void* handle = load(daemon ? daemon->socket_path() : dir.file("none"), &source);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(answer_of(handle), c.answer);
    if (c.source == VELMORA_SOURCE_FAILED) {
      EXPECT_EQ(std::string(velmora_last_error()).rfind(c.message, 0), 0u) << velmora_last_error();
    }
    EXPECT_EQ(::dlclose(handle), 0);
    if (daemon) {
      const auto& seen = daemon->finish();
      EXPECT_EQ(seen.request_fds, 1);
      EXPECT_EQ(seen.request_file.st_ino, inode_of_path(VELMORA_TEST_PLUGIN_7));
      if (seen.result_read) {
        EXPECT_EQ(seen.result, c.result);
      }
      daemon.reset();
    }
    EXPECT_EQ(open_fd_count(), fds_before_ + (c.source == VELMORA_SOURCE_COPY ? 1 : 0));
  }

  // A bare name is dlopen's to search for: there is no file to ask about.
  velmora_source source{};
  EXPECT_EQ(velmora_dlopen("libvelmora-no-such-library.so", RTLD_NOW, nullptr, &source), nullptr);
  EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
  EXPECT_EQ(std::string(velmora_last_error()), "libvelmora-no-such-library.so: not a path to a file");
}

// The second copy often comes through the very descriptor number the first
// one did, while the first is still loaded under the name
// /proc/<pid>/fd/N: each must still be the library it was loaded from, and
// a file asked for again gives its own copy, not the last one loaded.
TEST_F(ClientDlopen, TwoCopiesLoadedThroughTheSameNumberStayApart) {
  // Loads `path` from a copy of `plugin`'s bytes.
  auto load_copy_of = [&](const char* path, const char* plugin) -> void* {
    FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(plugin)});
    velmora_source source{};
    void* handle = load(daemon.socket_path(), &source, path);
    EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
    return handle;
  };
  void* a = load_copy_of(VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_42);
  ASSERT_NE(a, nullptr) << ::dlerror();
  // Asked again, the table answers: no daemon needed.
  TempDir dir;
  velmora_source source{};
  void* a_again = load(dir.file("none"), &source, VELMORA_TEST_PLUGIN_7);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY);
  void* b = load_copy_of(VELMORA_TEST_PLUGIN_42, VELMORA_TEST_PLUGIN_7);
  ASSERT_NE(b, nullptr) << ::dlerror();

  EXPECT_EQ(a_again, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(answer_of(a), 42);
  EXPECT_EQ(answer_of(b), 7);
  EXPECT_EQ(::dlclose(b), 0);
  EXPECT_EQ(::dlclose(a_again), 0);
  EXPECT_EQ(::dlclose(a), 0);
  EXPECT_EQ(open_fd_count(), fds_before_ + 2) << "each copy keeps its descriptor";
}

// An object the process has loaded already under that name is the answer,
// as it is to dlopen: no second instance, and the daemon is not asked. With
// RTLD_NOLOAD the daemon is never asked. Also through the function that
// programs built against 1.0 call.
TEST_F(ClientDlopen, AlreadyLoadedLibraryIsReturnedWithoutAskingTheDaemon) {
  // A listener nobody accepts on: a connection would stay queued there.
  TempDir dir;
  const std::string path = dir.file("listener");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  auto connected = [&] {
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  };
  using Dlopen = void* (*)(const char*, int, const velmora_options*, velmora_source*);
  auto old_dlopen = reinterpret_cast<Dlopen>(::dlvsym(RTLD_DEFAULT, "velmora_dlopen", "VELMORA_1"));
  ASSERT_NE(old_dlopen, nullptr) << ::dlerror();
  velmora_options options = VELMORA_OPTIONS_INIT;
  options.socket_path = path.c_str();

  void* first = ::dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << ::dlerror();
  const int fds = static_cast<int>(open_fd_count());
  for (Dlopen call : {Dlopen(velmora_dlopen_inline), old_dlopen}) {
    for (int flags : {RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_NOLOAD}) {
      SCOPED_TRACE(std::string(call == old_dlopen ? "velmora_dlopen@VELMORA_1" : "velmora_dlopen") +
                   (flags & RTLD_NOLOAD ? ", RTLD_NOLOAD" : ""));
      velmora_source source{};
      void* again = call(VELMORA_TEST_PLUGIN_7, flags, &options, &source);
      EXPECT_EQ(again, first);
      // The exported function says only what 1.0 defined.
      EXPECT_EQ(source, call == old_dlopen ? VELMORA_SOURCE_NO_COPY : VELMORA_SOURCE_LOADED);
      EXPECT_EQ(::dlsym(again, "velmora_test_answer"), ::dlsym(first, "velmora_test_answer"));
      EXPECT_FALSE(connected());
      ::dlclose(again);

      // Not loaded: RTLD_NOLOAD gives nothing, still without asking.
      if (flags & RTLD_NOLOAD) {
        EXPECT_EQ(call(VELMORA_TEST_PLUGIN_42, flags, &options, &source), nullptr);
        EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
        EXPECT_EQ(std::string(velmora_last_error()), std::string(VELMORA_TEST_PLUGIN_42) + ": not loaded (RTLD_NOLOAD)");
        EXPECT_FALSE(connected());
      }
      EXPECT_EQ(static_cast<int>(open_fd_count()), fds);
    }
  }
  ::dlclose(first);
  ::close(listener);
}

// After a copy of a library is loaded, dlopen of its soname finds the copy
// (the loader matches loaded objects by their DT_SONAME), and so does every
// library that names it as needed. dlopen of its path loads the file
// beside it: the loader knows objects by name and by file, and the copy
// has neither the path's name nor its file.
TEST_F(ClientDlopen, LaterDlopenBySonameFindsTheCopyAndByPathLoadsTheFile) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  velmora_source source{};
  void* copy = load(daemon.socket_path(), &source);
  daemon.finish();
  ASSERT_NE(copy, nullptr) << ::dlerror();
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();

  void* by_soname = ::dlopen("libvelmora_test_plugin.so", RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(by_soname, copy);
  EXPECT_EQ(answer_of(by_soname), 42);
  void* by_path = ::dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(by_path, nullptr) << ::dlerror();
  EXPECT_NE(by_path, copy);
  EXPECT_EQ(answer_of(by_path), 7);
  ::dlclose(by_path);
  ::dlclose(by_soname);
  ::dlclose(copy);
}

// Under a descriptor limit below the 64 a table starts with, the kept
// descriptor goes from three quarters of the limit instead, still above the
// low numbers and within the limit. Run in a child, whose limit is lowered.
TEST_F(ClientDlopen, KeptDescriptorFitsALowLimit) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The report's end as descriptor 3, and nothing above it.
    if (::dup2(report[1], 3) != 3) ::_exit(1);
    ::close_range(4, ~0U, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 20;
    std::string outcome;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      outcome = std::string("setrlimit: ") + std::strerror(errno);
    } else {
      velmora_source source{};
      void* copy = load(daemon.socket_path(), &source);
      Dl_info info{};
      if (!copy || source != VELMORA_SOURCE_COPY || ::dladdr(::dlsym(copy, "velmora_test_answer"), &info) == 0) {
        outcome = std::string("not loaded: ") + velmora_last_error();
      } else {
        const std::string name = info.dli_fname;
        const int number = std::stoi(name.substr(name.rfind('/') + 1));
        outcome = std::to_string(number >= static_cast<int>(limit.rlim_cur / 4 * 3) &&
                                 number < static_cast<int>(limit.rlim_cur)) +
                  " " + name + " under a limit of " + std::to_string(limit.rlim_cur);
      }
    }
    (void)!::write(3, outcome.data(), outcome.size());
    ::_exit(0);
  }
  const std::string outcome = report_of_child(child, report);
  (void)daemon.finish();
  EXPECT_EQ(outcome.rfind("1 /proc/", 0), 0u) << outcome;
}

// The copy's name, /proc/<pid>/fd/N, stays true: its descriptor stays open
// (close-on-exec, at a high number), so the name dladdr gives opens the
// copy after other files came and went, and another component that loads
// its own memfd through /proc/self/fd/M gets its own library.
TEST_F(ClientDlopen, CopyNameStaysTrue) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  velmora_source source{};
  void* copy = load(daemon.socket_path(), &source);
  const auto& seen = daemon.finish();
  ASSERT_NE(copy, nullptr) << ::dlerror();
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();

  Dl_info info{};
  ASSERT_NE(::dladdr(::dlsym(copy, "velmora_test_answer"), &info), 0);
  const std::string name = info.dli_fname;
  const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const int number = std::stoi(name.substr(prefix.size()));
  // The lowest free number from three quarters of the 64 descriptors that
  // every process's table starts with (or of a lower descriptor limit): high
  // enough to take none of the low numbers, and no higher than it must be,
  // so that no table grows for it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int base = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 64) / 4 * 3);
  EXPECT_GE(number, base) << "the kept descriptor takes a low number";
  for (int below = base; below < number; ++below)
    EXPECT_GE(::fcntl(below, F_GETFD), 0)
        << "descriptor " << below << " was free, yet the copy took " << number;
  EXPECT_TRUE(is_cloexec(number));

  for (int i = 0; i < 8; ++i) ::close(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  int opened = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0) << name << ": " << std::strerror(errno);
  EXPECT_EQ(inode_of(opened), seen.sent_file.st_ino);
  ::close(opened);

  // Another component, with its own library in a memfd at the lowest free
  // number.
  int theirs = ::memfd_create("their_library", MFD_CLOEXEC);
  const std::string bytes = bytes_of(VELMORA_TEST_PLUGIN_7);
  ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  void* their_handle = ::dlopen(("/proc/self/fd/" + std::to_string(theirs)).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(their_handle, nullptr) << ::dlerror();
  EXPECT_NE(their_handle, copy);
  EXPECT_EQ(answer_of(their_handle), 7);
  EXPECT_EQ(answer_of(copy), 42);
  ::dlclose(their_handle);
  ::close(theirs);
  ::dlclose(copy);
}

// A child made by fork without exec holds the copy, its descriptor and its
// name, which names the parent's descriptor: it opens the copy while the
// parent lives, and so does /proc/self/fd/N in the child.
TEST_F(ClientDlopen, ForkedChildSeesTheParentsName) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  velmora_source source{};
  void* copy = load(daemon.socket_path(), &source);
  const ino_t inode = daemon.finish().sent_file.st_ino;
  ASSERT_NE(copy, nullptr) << ::dlerror();
  Dl_info info{};
  ASSERT_NE(::dladdr(::dlsym(copy, "velmora_test_answer"), &info), 0);
  const std::string name = info.dli_fname;
  const std::string number = name.substr(name.rfind('/') + 1);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Dl_info seen{};
    int code = 0;
    if (!::dladdr(::dlsym(copy, "velmora_test_answer"), &seen) || name != seen.dli_fname) code |= 1;
    for (const std::string& path : {name, "/proc/self/fd/" + number}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || inode_of(fd) != inode) code |= 2;
      if (fd >= 0) ::close(fd);
    }
    // The table came along: the file is still the copy, the daemon unasked.
    velmora_options options = VELMORA_OPTIONS_INIT;
    options.socket_path = "/nonexistent/socket";
    velmora_source again_source{};
    void* again = velmora_dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW, &options, &again_source);
    if (again != copy || again_source != VELMORA_SOURCE_COPY) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: another name in the child, 2: a name that does not open the copy, 4: the table lost the copy";
  ::dlclose(copy);
}

// A sealed memfd holding `bytes` with exactly `seals`.
static int memfd_with(const std::string& bytes, unsigned seals) {
  int fd = ::memfd_create("copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0))
    ADD_FAILURE() << "memfd: " << std::strerror(errno);
  return fd;
}

// `bytes` with its DT_FINI entry made `tag`, naming the soname's string.
static std::string with_entry(const std::string& bytes, Elf64_Sxword tag) {
  ElfImage image(bytes);
  image.entry(DT_FINI).d_tag = tag;
  image.entry(tag).d_un.d_val = image.entry(DT_SONAME).d_un.d_val;
  return image.bytes();
}

// A copy is proven before it is mapped: a cut one would kill the process
// with SIGBUS when its pages are touched, another library's would load
// without the symbols asked for, one that is not sealed whole could change
// under the running code. Each falls back to the file with the reason, and
// keeps no descriptor.
TEST_F(ClientDlopen, CopiesThatCannotBeProvenFallBackToTheFile) {
  const std::string copy = bytes_of(VELMORA_TEST_PLUGIN_42);
  ASSERT_GT(copy.size(), 3 * 4096u);
  constexpr unsigned kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned seals;
    std::string message;
  };
  // The copy with one byte of its ELF header changed: another machine than
  // this process's, the other class, the other byte order.
  const auto changed = [&copy](std::size_t at, unsigned char value) {
    std::string bytes = copy;
    bytes[at] = static_cast<char>(value);
    return bytes;
  };
  const auto machine = static_cast<unsigned char>(copy[offsetof(Elf64_Ehdr, e_machine)]);
  const auto elf_class = static_cast<unsigned char>(copy[EI_CLASS]);
  const auto data = static_cast<unsigned char>(copy[EI_DATA]);
  const std::string kAnother = "the copy is built for another class, byte order or machine";
  const Case cases[] = {
      {"another machine", changed(offsetof(Elf64_Ehdr, e_machine), machine ^ 1), kAll, kAnother},
      {"another class", changed(EI_CLASS, elf_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64), kAll, kAnother},
      {"another byte order", changed(EI_DATA, data == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB), kAll, kAnother},
      {"cut to 4 KiB", copy.substr(0, 4096), kAll, "a loadable segment lies beyond the copy's end"},
      {"cut to 12 KiB", copy.substr(0, 12288), kAll, "a loadable segment lies beyond the copy's end"},
      {"cut in half", copy.substr(0, copy.size() / 2), kAll, "a loadable segment lies beyond the copy's end"},
      {"not ELF", std::string(copy.size(), 'x'), kAll, "the copy is not an ELF file"},
      {"another library", bytes_of(VELMORA_TEST_LONG_SONAME), kAll, "the copy's DT_SONAME is not the library's"},
      {"another build of the library", bytes_of(VELMORA_TEST_PLUGIN_OTHER), kAll,
       "the copy's build ID is not the library's"},
      {"an audit entry", with_entry(copy, DT_AUDIT), kAll, "the copy names filters or audit modules"},
      {"a filter entry", with_entry(copy, DT_FILTER), kAll, "the copy names filters or audit modules"},
      {"only F_SEAL_SEAL", copy, F_SEAL_SEAL, "Found copy is not sealed"},
      {"shrink and grow sealed, not write", copy, F_SEAL_SHRINK | F_SEAL_GROW, "Found copy is not sealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon::Script script{kFound4096, 1};
    script.given = memfd_with(c.bytes, c.seals);
    {
      FakeDaemon daemon(script);
      velmora_source source{};
      void* handle = load(daemon.socket_path(), &source);
      ASSERT_NE(handle, nullptr) << ::dlerror();
      EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
      EXPECT_EQ(answer_of(handle), 7);
      EXPECT_NE(std::string(velmora_last_error()).find(c.message), std::string::npos) << velmora_last_error();
      ::dlclose(handle);
      daemon.finish();
    }
    ::close(script.given);
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
}

// $ORIGIN past what the check used to read: after 66 needed libraries (which
// lie beside the library, where $ORIGIN finds them, and where the copy's
// $ORIGIN, /proc/<pid>/fd, would not; the first is loaded first, which the
// stand-in answers with NoFile, and is not found by its needed name, since
// it has no soname), at the end of an 8 KiB RUNPATH, and as ${ORIGIN}
// across the 2 KiB one read takes. Each copy (of the file itself) falls
// back to the file, which finds what it needs.
TEST_F(ClientDlopen, OriginThatTheCheckCannotReadOrThatFindsSiblingsFallsBack) {
  struct Case {
    const char* path;
    int answer;
    std::string message;
  };
  const Case cases[] = {
      {VELMORA_TEST_PLUGIN_MANY_NEEDED, 15, "a needed library beside the library is not found by its needed name"},
      {VELMORA_TEST_PLUGIN_LONG_RUNPATH, 16, "too long to be read whole"},
      {VELMORA_TEST_PLUGIN_BRACE_ORIGIN, 17, "too long to be read whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::vector<FakeDaemon::Script> scripts{{kFound4096, 1, After::Close, bytes_of(c.path)}};
      if (c.path == std::string(VELMORA_TEST_PLUGIN_MANY_NEEDED)) scripts.push_back({{4}});
      FakeDaemon daemon(scripts);
      velmora_source source{};
      void* handle = load(daemon.socket_path(), &source, c.path);
      ASSERT_NE(handle, nullptr) << ::dlerror();
      EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
      EXPECT_EQ(answer_of(handle), c.answer);
      const std::string message = velmora_last_error();
      EXPECT_EQ(message.rfind("the copy uses $ORIGIN", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      ::dlclose(handle);
      daemon.finish_all();
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
}

// A needed library that the copy's $ORIGIN check would load first from
// beside the file but that has no soname (its needed name would not find
// it, loaded by its path) is refused before it is loaded: the file, loaded
// instead, loads it, and its constructor runs once, not once for the load
// the refusal undoes and again for the file's.
TEST_F(ClientDlopen, SiblingWithoutSonameIsNotLoadedForARefusal) {
  ::unsetenv("VELMORA_TEST_CONSTRUCTOR_RUNS");
  {
    FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_NEEDS_NO_SONAME)});
    velmora_source source{};
    void* handle = load(daemon.socket_path(), &source, VELMORA_TEST_NEEDS_NO_SONAME);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
    EXPECT_EQ(answer_of(handle), 9);
    const std::string message = velmora_last_error();
    EXPECT_NE(message.find("a needed library beside the library is not found by its needed name"), std::string::npos)
        << message;
    const char* runs = ::getenv("VELMORA_TEST_CONSTRUCTOR_RUNS");
    EXPECT_STREQ(runs ? runs : "0", "1") << "the sibling's constructor runs";
    ::dlclose(handle);
    daemon.finish_all();
  }
  ::unsetenv("VELMORA_TEST_CONSTRUCTOR_RUNS");
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// Each way a copy's $ORIGIN could resolve otherwise than its file's, on a
// copy crafted for it: $ORIGIN in DT_RPATH (which the needed libraries'
// own searches inherit), a needed name that the copy's $ORIGIN,
// /proc/<pid>/fd, would find (the number of a file this process holds
// open, which the loader would try to map; a pipe there would block it),
// glibc-hwcaps beside the sibling (where the loader would choose among
// them first), and a library path of the loader's. Each falls back to the file, with the reason.
TEST_F(ClientDlopen, OriginRefusalsFallBackToTheFile) {
  TempDir dir;
  const std::string beside = dir.file("libvelmora_test_plugin_needs_sibling.so");
  std::ofstream(beside, std::ios::binary) << bytes_of(VELMORA_TEST_PLUGIN_NEEDS_SIBLING);
  std::ofstream(dir.file("libvelmora_test_sibling.so"), std::ios::binary) << bytes_of(VELMORA_TEST_SIBLING);
  ASSERT_EQ(::mkdir(dir.file("glibc-hwcaps").c_str(), 0755), 0);
  ElfImage rpath(bytes_of(VELMORA_TEST_PLUGIN_ORIGIN));
  rpath.entry(DT_RUNPATH).d_tag = DT_RPATH;
  const int held = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ElfImage numbered(bytes_of(VELMORA_TEST_PLUGIN_NEEDS_SIBLING));
  std::strcpy(numbered.string(DT_NEEDED), std::to_string(held).c_str());
  fds_before_ = open_fd_count();
  struct Case {
    const char* name;
    std::string path, copy;
    int answer;
    const char* reason;
    const char* library_path;
  };
  const Case cases[] = {
      {"$ORIGIN in DT_RPATH", VELMORA_TEST_PLUGIN_ORIGIN, rpath.bytes(), 13, "$ORIGIN in DT_RPATH", nullptr},
      {"a needed name found through the copy's $ORIGIN", VELMORA_TEST_PLUGIN_NEEDS_SIBLING, numbered.bytes(), 18,
       "a needed library would be found through the copy's $ORIGIN", nullptr},
      {"glibc-hwcaps beside the sibling", beside, bytes_of(VELMORA_TEST_PLUGIN_NEEDS_SIBLING), 18,
       "glibc-hwcaps lie beside a needed library", nullptr},
      {"a library path", VELMORA_TEST_PLUGIN_ORIGIN, bytes_of(VELMORA_TEST_PLUGIN_ORIGIN), 13,
       "the loader has a library path (LD_LIBRARY_PATH)", "/nonexistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.library_path) ::setenv("LD_LIBRARY_PATH", c.library_path, 1);
    {
      FakeDaemon daemon({kFound4096, 1, After::Close, c.copy});
      velmora_source source{};
      void* handle = load(daemon.socket_path(), &source, c.path.c_str());
      ::unsetenv("LD_LIBRARY_PATH");
      ASSERT_NE(handle, nullptr) << ::dlerror();
      EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
      EXPECT_EQ(answer_of(handle), c.answer);
      EXPECT_NE(std::string(velmora_last_error()).find(c.reason), std::string::npos) << velmora_last_error();
      ::dlclose(handle);
      daemon.finish();
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
  ::close(held);
}

// A copy whose $ORIGIN finds none of its needed libraries loads from the
// copy; its dependencies are what plain dlopen gives.
TEST_F(ClientDlopen, OriginThatFindsNothingLoadsTheCopy) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_ORIGIN)});
  velmora_source source{};
  void* handle = load(daemon.socket_path(), &source, VELMORA_TEST_PLUGIN_ORIGIN);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  EXPECT_EQ(answer_of(handle), 13);
  ::dlclose(handle);
  daemon.finish();
}

// A copy whose $ORIGIN finds its needed sibling loads it first, from the
// file's directory and through velmora_dlopen (its copy too), so the copy's
// needed name finds that object by its soname: the dependency is the one
// plain dlopen gives, the sibling beside the file.
TEST_F(ClientDlopen, OriginThatFindsASiblingLoadsItFirst) {
  {
    FakeDaemon daemon(std::vector<FakeDaemon::Script>{
        {kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_NEEDS_SIBLING)},
        {kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_SIBLING)}});
    velmora_source source{};
    void* handle = load(daemon.socket_path(), &source, VELMORA_TEST_PLUGIN_NEEDS_SIBLING);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
    EXPECT_EQ(answer_of(handle), 18);
    const auto& seen = daemon.finish_all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].request_file.st_ino, inode_of_path(VELMORA_TEST_SIBLING)) << "the sibling beside the file";
    // The sibling is held by the copy alone, as its dependency.
    void* sibling = ::dlopen("libvelmora_test_sibling.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(sibling, nullptr);
    EXPECT_EQ(answer_of(sibling), 19);
    ::dlclose(sibling);
    ::dlclose(handle);
    EXPECT_EQ(::dlopen("libvelmora_test_sibling.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "the sibling outlived the copy";
  }
  // The next call gives both descriptors back.
  velmora_source source{};
  EXPECT_EQ(velmora_dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_NOLOAD, nullptr, &source), nullptr);
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// Where a library of the sibling's soname is loaded already, the loader
// gives that one to the file's needed name and to the copy's alike, before
// any search: the copy loads, and the sibling beside the file is not
// loaded at all (its constructors would run in a process that plain dlopen
// never loads it into).
TEST_F(ClientDlopen, OriginWhoseNeededNameIsLoadedAlreadyLoadsNothingFirst) {
  void* elsewhere = ::dlopen(VELMORA_TEST_SIBLING_ELSEWHERE, RTLD_NOW);
  ASSERT_NE(elsewhere, nullptr) << ::dlerror();
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_NEEDS_SIBLING)});
  velmora_source source{};
  void* handle = load(daemon.socket_path(), &source, VELMORA_TEST_PLUGIN_NEEDS_SIBLING);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  EXPECT_EQ(::dlopen(VELMORA_TEST_SIBLING, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the sibling beside the file was loaded";
  void* sibling = ::dlopen("libvelmora_test_sibling.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(sibling, elsewhere);
  if (sibling) ::dlclose(sibling);
  EXPECT_EQ(daemon.finish().request_file.st_ino, inode_of_path(VELMORA_TEST_PLUGIN_NEEDS_SIBLING));
  ::dlclose(handle);
  ::dlclose(elsewhere);
}

// Once loaded from a copy, a file stays that copy: asked again with the
// daemon gone, the same object, one instance, the daemon not asked; with
// RTLD_NOLOAD too. After the last dlclose its descriptor goes at the next
// call.
TEST_F(ClientDlopen, LoadedCopyIsTheAnswerWithoutTheDaemon) {
  void* copy = nullptr;
  {
    FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
    velmora_source source{};
    copy = load(daemon.socket_path(), &source);
    ASSERT_NE(copy, nullptr) << ::dlerror();
    ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
    daemon.finish();
  }
  TempDir dir;
  velmora_options options = VELMORA_OPTIONS_INIT;
  options.socket_path = dir.file("none").c_str();
  for (int flags : {RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_NOLOAD}) {
    SCOPED_TRACE(flags & RTLD_NOLOAD ? "RTLD_NOLOAD" : "RTLD_NOW");
    velmora_source source{};
    void* again = velmora_dlopen(VELMORA_TEST_PLUGIN_7, flags, &options, &source);
    EXPECT_EQ(again, copy);
    EXPECT_EQ(source, VELMORA_SOURCE_COPY);
    // And through another path to the same file.
    const std::string other = std::string(VELMORA_TEST_PLUGIN_7).insert(std::string(VELMORA_TEST_PLUGIN_7).rfind('/'), "/.");
    void* by_other_path = velmora_dlopen(other.c_str(), flags, &options, &source);
    EXPECT_EQ(by_other_path, copy) << other;
    EXPECT_EQ(source, VELMORA_SOURCE_COPY);
    if (by_other_path) ::dlclose(by_other_path);
    if (again) ::dlclose(again);
  }
  EXPECT_EQ(open_fd_count(), fds_before_ + 1);
  ::dlclose(copy);
  velmora_source source{};
  EXPECT_EQ(velmora_dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_NOLOAD, &options, &source), nullptr);
  EXPECT_EQ(open_fd_count(), fds_before_) << "the unloaded copy's descriptor is kept";
}

// The descriptor number a loaded copy is named by (its name ends in it), or
// -1 when dladdr knows no name for it.
int kept_number_of(void* copy) {
  Dl_info info{};
  if (::dladdr(::dlsym(copy, "velmora_test_answer"), &info) == 0) return -1;
  const std::string name = info.dli_fname;
  return std::stoi(name.substr(name.rfind('/') + 1));
}

// What a program does that opens path and dup2s it to number.
void put_file_at(const char* path, int number) {
  const int other = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0) << path;
  const int put = ::dup2(other, number);
  ::close(other);
  ASSERT_EQ(put, number);
}

// A program that puts another file at the kept descriptor's number changes
// what the copy's name opens: an object still loaded stays the copy, an
// unloaded one is loaded again from a fresh copy, never from that file, and
// the program's descriptor is left to it.
TEST_F(ClientDlopen, AnotherFileAtTheKeptNumberIsNeverLoaded) {
  FakeDaemon daemon(std::vector<FakeDaemon::Script>(2, {kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)}));
  velmora_source source{};
  void* copy = load(daemon.socket_path(), &source);
  ASSERT_NE(copy, nullptr) << ::dlerror();
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  const int number = kept_number_of(copy);
  ASSERT_GE(number, 0) << "dladdr knows no name of the copy";
  ASSERT_NO_FATAL_FAILURE(put_file_at(VELMORA_TEST_PLUGIN_1, number));

  void* again = load(daemon.socket_path(), &source);
  EXPECT_EQ(again, copy);
  EXPECT_EQ(answer_of(again), 42);
  ::dlclose(again);
  ::dlclose(copy);
  // Unloaded: the next call loads a fresh copy through another number.
  void* fresh = load(daemon.socket_path(), &source);
  ASSERT_NE(fresh, nullptr) << ::dlerror();
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  EXPECT_EQ(answer_of(fresh), 42);
  EXPECT_EQ(inode_of(number), inode_of_path(VELMORA_TEST_PLUGIN_1)) << "the program's descriptor was closed";
  ::dlclose(fresh);
  daemon.finish_all();
  ::close(number);
}

// A program that put a library it has loaded itself at the kept number of
// an unloaded copy: the copy's name now opens that library's file, which
// the loader matches to the program's object. That object is never taken
// for the copy: the file is asked for again.
TEST_F(ClientDlopen, OwnLibraryAtTheKeptNumberIsNotTheCopy) {
  FakeDaemon daemon(std::vector<FakeDaemon::Script>(2, {kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)}));
  velmora_source source{};
  void* copy = load(daemon.socket_path(), &source);
  ASSERT_NE(copy, nullptr) << ::dlerror();
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  const int number = kept_number_of(copy);
  ASSERT_GE(number, 0) << "dladdr knows no name of the copy";
  ::dlclose(copy);
  void* own = ::dlopen(VELMORA_TEST_PLUGIN_1, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << ::dlerror();
  ASSERT_NO_FATAL_FAILURE(put_file_at(VELMORA_TEST_PLUGIN_1, number));

  void* again = load(daemon.socket_path(), &source);
  ASSERT_NE(again, nullptr) << ::dlerror();
  EXPECT_NE(again, own);
  EXPECT_EQ(answer_of(again), 42);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  ::dlclose(again);
  ::dlclose(own);
  daemon.finish_all();
  ::close(number);
}

// velmora_dlopen is a plain function: a program's own member or function
// pointer of that name (the usual way to call an optional library) keeps
// its name, and the name is the exported function.
struct OptionalClient {
  void* (*velmora_dlopen)(const char*, int, const velmora_options*, velmora_source*);
};
struct Loader {
  virtual ~Loader() = default;
  virtual int velmora_dlopen(const char*, int, const velmora_options*, velmora_source*) const { return 1; }
};
struct OwnLoader : Loader {
  int velmora_dlopen(const char*, int, const velmora_options*, velmora_source*) const override { return 2; }
};

TEST_F(ClientDlopen, NameIsAPlainFunction) {
#ifdef velmora_dlopen
  ADD_FAILURE() << "velmora_dlopen is a macro";
#endif
  OptionalClient client{&velmora_dlopen};
  EXPECT_EQ(reinterpret_cast<void*>(client.velmora_dlopen), ::dlvsym(RTLD_DEFAULT, "velmora_dlopen", "VELMORA_1"));
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  velmora_options options = VELMORA_OPTIONS_INIT;
  options.socket_path = daemon.socket_path().c_str();
  velmora_source source{};
  void* handle = client.velmora_dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_LOCAL, &options, &source);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  EXPECT_EQ(answer_of(handle), 42);
  ::dlclose(handle);
  daemon.finish();
  const OwnLoader own;
  const Loader& loader = own;
  EXPECT_EQ(loader.velmora_dlopen(nullptr, 0, nullptr, nullptr), 2) << "the override does not override";
}

// VELMORA_DLOPEN_PLAIN makes velmora_dlopen a plain dlopen: the daemon is
// not asked.
TEST_F(ClientDlopen, OffSwitchLoadsTheFileWithoutAsking) {
  FakeDaemon daemon({kFound4096, 1, After::Close, bytes_of(VELMORA_TEST_PLUGIN_42)});
  ASSERT_EQ(::setenv("VELMORA_DLOPEN_PLAIN", "1", 1), 0);
  velmora_source source{};
  void* handle = load(daemon.socket_path(), &source);
  ::unsetenv("VELMORA_DLOPEN_PLAIN");
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(source, VELMORA_SOURCE_FAILED);
  EXPECT_EQ(answer_of(handle), 7);
  EXPECT_EQ(std::string(velmora_last_error()), "VELMORA_DLOPEN_PLAIN is set: the file is loaded");
  ::dlclose(handle);
  // Unset again, the daemon is asked.
  handle = load(daemon.socket_path(), &source);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  if (handle) ::dlclose(handle);
  daemon.finish();
}

// Declining an offer to fill costs no second exchange: with a stand-in that
// offers New and then waits, the whole call ends well before its deadline
// could pass once (it used to wait the deadline out a second time).
TEST_F(ClientDlopen, DecliningTakesNoSecondDeadline) {
  {
    FakeDaemon daemon({{2}, 1, After::ReadResultThenLinger});
    velmora_options options = VELMORA_OPTIONS_INIT;
    options.socket_path = daemon.socket_path().c_str();
    options.deadline_ms = 20000;
    velmora_source source{};
    const auto start = std::chrono::steady_clock::now();
    void* handle = velmora_dlopen(VELMORA_TEST_PLUGIN_7, RTLD_NOW | RTLD_LOCAL, &options, &source);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_EQ(source, VELMORA_SOURCE_DECLINED) << velmora_last_error();
    EXPECT_LT(took, 10s);
    EXPECT_EQ(answer_of(handle), 7);
    ::dlclose(handle);
    EXPECT_TRUE(daemon.finish().result.empty()) << "declined with a message, not by closing";
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// The fallback's dlopen is the caller's: a program whose RUNPATH is
// $ORIGIN/plugins finds libplug.so there through velmora_dlopen, with no
// daemon at all.
TEST(ClientDlopenProgram, FallbackSearchesWithTheCallersRunpath) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's dlopen interceptor calls dlopen from its runtime, whose search path then applies "
                  "instead of the caller's";
#endif
  TempDir dir;
  ::setenv("VELMORA_MIN_SIZE", "0", 1);
  Outcome run = run_program(VELMORA_DLOPEN_PROGRAM, {dir.file("no-daemon"), "libplug.so"});
  ::unsetenv("VELMORA_MIN_SIZE");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string program = VELMORA_DLOPEN_PROGRAM;
  const std::string plugins = program.substr(0, program.rfind('/')) + "/plugins/libplug.so";
  EXPECT_EQ(run.out, "answer 99 source 4 name " + plugins + "\n");
}

// A debugger attached to a process that loaded a copy reads the copy by the
// name the loader holds, /proc/<pid>/fd/N, which is the copy in every
// process that looks (under /proc/self/fd/N, gdb opened one of its own
// pipes and hung).
TEST(ClientDlopenProgram, DebuggerAttachesToAProcessThatLoadedACopy) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
  const std::string copy = [] {
    int fd = ::open(VELMORA_TEST_PLUGIN_42, O_RDONLY | O_CLOEXEC);
    std::string bytes = contents_of(fd);
    ::close(fd);
    return bytes;
  }();
  FakeDaemon daemon({kFound4096, 1, After::Close, copy});

  // The program, with a pipe on each of its standard input and output.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = VELMORA_DLOPEN_PROGRAM, socket = daemon.socket_path(), library = VELMORA_TEST_PLUGIN_7,
              wait = "wait";
  char* argv[] = {program.data(), socket.data(), library.data(), wait.data(), nullptr};
  pid_t pid = -1;
  ::setenv("VELMORA_MIN_SIZE", "0", 1);
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  ::unsetenv("VELMORA_MIN_SIZE");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Its first lines, up to "ready" (or its end).
  std::string said;
  char buffer[256];
  for (ssize_t n; said.find("ready\n") == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  daemon.finish();
  const std::string name = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_NE(said.find("answer 42 source 1 name " + name), std::string::npos) << said;

  Outcome gdb = run_program("/usr/bin/timeout", {"60", "/usr/bin/gdb", "-nx", "-p", std::to_string(pid), "-batch",
                                                 "-ex", "info sharedlibrary", "-ex", "bt"});
  ::close(in[1]);  // the program ends
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (gdb.out.find("Operation not permitted") != std::string::npos ||
      gdb.err.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "ptrace is not permitted here: " << gdb.err;
  EXPECT_NE(gdb.status, 124) << "gdb hung:\n" << gdb.out << gdb.err;
  EXPECT_EQ(gdb.status, 0) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find(name), std::string::npos) << gdb.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmora::test
