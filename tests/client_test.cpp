// velmora_client against a scripted stand-in daemon: the three replies, the
// reports after New, replies that break the wire format (nothing may leak),
// and the failures of reaching the daemon at all.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <velmora/client.h>
#include <velmora/client.hpp>

#include "support/fake_daemon.hpp"
#include "support/fds.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using After = FakeDaemon::After;
using Bytes = std::vector<unsigned char>;

const Bytes kFound4096 = {3, 0x00, 0x10, 0, 0, 0, 0, 0, 0};

// A library file to ask about: any readable file serves the stand-in.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(library_, 0);
    fds_before_ = open_fd_count();
  }
  void TearDown() override { ::close(library_); }

  vc::Options options_for(const FakeDaemon& daemon, int timeout_ms = 10000) {
    vc::Options options;
    options.socket_path = daemon.socket_path();
    options.timeout = std::chrono::milliseconds(timeout_ms);
    return options;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeDaemon daemon({c.reply, 1});
      auto reply = vc::request(library_, options_for(daemon));
      const auto& seen = daemon.finish();
      expect_request(seen);
      ASSERT_TRUE(reply) << reply.error().message();
      auto* found = std::get_if<vc::Found>(&*reply);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->reloc_list_offset, c.offset);
      EXPECT_EQ(inode_of(found->file.get()), seen.sent_file.st_ino);
      EXPECT_TRUE(is_cloexec(found->file.get()));
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
}

TEST_F(ClientTest, NoFileHandsOutNothing) {
  {
    FakeDaemon daemon(Bytes{4});
    auto reply = vc::request(library_, options_for(daemon));
    expect_request(daemon.finish());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(std::holds_alternative<vc::NoFile>(*reply));
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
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
      auto reply = vc::request(library_, options_for(daemon));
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeDaemon daemon({c.reply, c.fds});
      auto reply = vc::request(library_, options_for(daemon));
      expect_request(daemon.finish());
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), c.code);
      EXPECT_EQ(reply.error().message(), c.message);
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
}

// Every wait is bounded: a daemon that never replies, or never closes after
// a report, costs the caller its time-out and nothing else.
TEST_F(ClientTest, SilentDaemonTimesOut) {
  {
    FakeDaemon daemon({{}, 0, After::Hang});
    auto reply = vc::request(library_, options_for(daemon, 50));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), std::errc::timed_out);
    EXPECT_EQ(reply.error().message(), "no reply from the daemon within 50 ms");
  }
  {
    FakeDaemon daemon({{2}, 1, After::ReadResultThenLinger});
    auto reply = vc::request(library_, options_for(daemon, 50));
    ASSERT_TRUE(reply) << reply.error().message();
    auto reported = std::get<vc::New>(*reply).report_success(1);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().code(), std::errc::timed_out);
    EXPECT_EQ(reported.error().message(), "no end of the exchange from the daemon within 50 ms");
    reply->emplace<vc::NoFile>();
    EXPECT_EQ(daemon.finish().result, (Bytes{5, 1, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// A report to a daemon that has gone away is an error, not a SIGPIPE.
TEST_F(ClientTest, ReportAfterTheDaemonClosedIsAnError) {
  FakeDaemon daemon({{2}, 1, After::Close});
  auto reply = vc::request(library_, options_for(daemon));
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
    int timeout_ms;
    std::errc code;
    std::string message;
  };
  const Case cases[] = {
      {"no socket file", missing, -2, 1000, std::errc::no_such_file_or_directory,
       "connect " + missing + ": No such file or directory"},
      {"nobody listening", stale, -2, 1000, std::errc::connection_refused, "connect " + stale + ": Connection refused"},
      {"path too long for a socket", too_long, -2, 1000, std::errc::filename_too_long,
       "connect " + too_long + ": File name too long"},
      {"empty path", "", -2, 1000, std::errc::invalid_argument, "empty socket path"},
      {"no library descriptor", missing, -1, 1000, std::errc::invalid_argument, "invalid library descriptor -1"},
      {"time-out of zero", missing, -2, 0, std::errc::invalid_argument, "time-out must be positive, got 0 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::Options options;
    options.socket_path = c.path;
    options.timeout = std::chrono::milliseconds(c.timeout_ms);
    auto reply = vc::request(c.library == -2 ? library_ : c.library, options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(static_cast<int>(open_fd_count()), before);
  }
}

TEST_F(ClientTest, DescriptorThatIsNotOpenFailsTheSend) {
  {
    FakeDaemon daemon(Bytes{4});
    // High enough that the client's own socket cannot take the number.
    int closed = ::fcntl(library_, F_DUPFD_CLOEXEC, 1000);
    ::close(closed);
    auto reply = vc::request(closed, options_for(daemon));
    const auto& seen = daemon.finish();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(reply.error().message(), "send Request: Bad file descriptor");
    EXPECT_TRUE(seen.request.empty());
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

// The C interface: the same exchanges through return codes, with the
// descriptors handed to the caller.
TEST_F(ClientTest, CInterface) {
  {
    FakeDaemon daemon({kFound4096, 1});
    velmora_reply reply;
    ASSERT_EQ(velmora_request(daemon.socket_path().c_str(), library_, 2000, &reply), 0) << velmora_last_error();
    EXPECT_EQ(reply.kind, VELMORA_FOUND);
    EXPECT_EQ(reply.reloc_list_offset, 4096u);
    EXPECT_EQ(reply.fill, nullptr);
    EXPECT_EQ(inode_of(reply.fd), daemon.finish().sent_file.st_ino);
    ::close(reply.fd);
  }
  {
    FakeDaemon daemon(Bytes{4});
    velmora_reply reply;
    ASSERT_EQ(velmora_request(daemon.socket_path().c_str(), library_, 0, &reply), 0) << velmora_last_error();
    EXPECT_EQ(reply.kind, VELMORA_NO_FILE);
    EXPECT_EQ(reply.fd, -1);
  }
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
    FakeDaemon daemon({{2}, 1, After::ReadResult});
    velmora_reply reply;
    ASSERT_EQ(velmora_request(daemon.socket_path().c_str(), library_, 2000, &reply), 0) << velmora_last_error();
    ASSERT_EQ(reply.kind, VELMORA_NEW);
    ASSERT_NE(reply.fill, nullptr);
    ASSERT_EQ(::write(reply.fd, "copy", 4), 4);
    EXPECT_EQ(c.end(reply.fill), 0) << velmora_last_error();
    ::close(reply.fd);
    const auto& seen = daemon.finish();
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.module_after, "copy");
  }
  {
    TempDir dir;
    velmora_reply reply;
    EXPECT_EQ(velmora_request(dir.file("missing").c_str(), library_, 100, &reply), -ENOENT);
    EXPECT_EQ(std::string(velmora_last_error()), "connect " + dir.file("missing") + ": No such file or directory");
    EXPECT_EQ(reply.fd, -1);
    EXPECT_EQ(reply.fill, nullptr);
    EXPECT_EQ(velmora_request(dir.file("missing").c_str(), library_, -1, &reply), -EINVAL);
    EXPECT_EQ(velmora_report_success(nullptr, 0), -EINVAL);
    velmora_release(nullptr);
    EXPECT_STREQ(velmora_strerror(-EPROTO), "Protocol error");
    EXPECT_STREQ(velmora_strerror(-ETIMEDOUT), "Connection timed out");
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

}  // namespace
}  // namespace velmora::test
