// The message channel: tags, control buffers, the three replies on the wire,
// and the two client reads, over a socketpair where the test is the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/session/response.hpp"
#include "connection/socket/connection.hpp"
#include "connection/socket/message.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "support/fds.hpp"

namespace velmora::connection::socket {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The control buffer's figures are Linux's: a header of 16 bytes and 8-byte
// alignment on 64-bit architectures, 12 and 4 on 32-bit ones (cmsg_len is a
// size_t). Each table gives both; this picks this build's.
constexpr bool kWide = sizeof(std::size_t) == 8;
constexpr std::size_t pick(std::size_t wide, std::size_t narrow) { return kWide ? wide : narrow; }

// The header's cmsg_len, as wide as this architecture's size_t.
std::size_t read_cmsg_len(const std::vector<std::uint8_t>& buffer) {
  std::size_t value = 0;
  std::memcpy(&value, buffer.data(), sizeof value);
  return value;
}

// A file of its own for each descriptor a test passes around.
Fd make_file(const char* name) {
  Fd file(::memfd_create(name, MFD_CLOEXEC));
  EXPECT_TRUE(file.valid()) << "memfd_create: " << std::strerror(errno);
  return file;
}

// What the test's client saw in one recvmsg.
struct ClientReceived {
  std::vector<std::uint8_t> data;
  std::size_t controllen = 0;
  int flags = 0;
  std::vector<Fd> fds;
};

std::pair<Fd, Fd> socket_pair() {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
  return {Fd(sv[0]), Fd(sv[1])};
}

// One connection: the daemon's end as a Connection, the client's end raw.
struct Channel {
  Channel() : Channel(socket_pair()) {}
  explicit Channel(std::pair<Fd, Fd> ends)
      : daemon(std::move(ends.first)), client(std::move(ends.second)) {
    // A read that finds nothing must fail the test rather than hang it.
    daemon.set_receive_timeout(2s);
    timeval limit{2, 0};
    EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  }

  // One sendmsg by the client, its descriptors in one SCM_RIGHTS message.
  void client_send(std::span<const std::uint8_t> data, std::span<const int> fds = {}) {
    ASSERT_EQ(test::send_with_fds(client.get(), data, fds), static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }

  // One recvmsg by the client, with more room than any reply needs.
  ClientReceived client_receive() {
    ClientReceived out;
    out.data.assign(64, 0);
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(4 * sizeof(int))] = {};
    iovec iov{out.data.data(), out.data.size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t count = ::recvmsg(client.get(), &header, MSG_CMSG_CLOEXEC);
    EXPECT_GE(count, 0) << std::strerror(errno);
    out.data.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    out.controllen = header.msg_controllen;
    out.flags = header.msg_flags;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        out.fds.emplace_back(fd);
      }
    }
    return out;
  }

  Connection daemon;
  Fd client;
};

// The template entry of a descriptor read is 0; make sure 0 is an open
// descriptor of this process, so that closing it by mistake shows.
class StdinGuard {
 public:
  StdinGuard() {
    if (!test::fd_is_open(0)) placeholder_ = Fd(::open("/dev/null", O_RDONLY));
    EXPECT_TRUE(test::fd_is_open(0));
  }

 private:
  Fd placeholder_;
};

// Blocks SIGPIPE in this thread for its lifetime, and tells whether one was
// raised meanwhile (it is taken, so that it never ends the test).
class WatchSigpipe {
 public:
  WatchSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~WatchSigpipe() {
    (void)raised();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool raised() {
    const timespec now{0, 0};
    return ::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE;
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

TEST(MessageTag, DecodesTheSixTagsByNameAndRejectsEveryOtherByte) {
  constexpr std::string_view kNames[] = {"Request",        "New",       "Found", "NoFile",
                                         "InitSuccessful", "InitFailed"};
  for (int byte = 0; byte <= 255; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte));
    Result<MessageTag> tag = decode_tag(static_cast<std::uint8_t>(byte));
    if (byte >= 1 && byte <= 6) {
      ASSERT_TRUE(tag.has_value());
      EXPECT_EQ(static_cast<int>(*tag), byte);
      EXPECT_EQ(to_string(*tag), kNames[byte - 1]);
    } else {
      ASSERT_FALSE(tag.has_value());
      EXPECT_EQ(tag.error().message(), "Unknown message tag: " + std::to_string(byte));
    }
  }
}

// The control buffer is as long as CMSG_SPACE(4 n), and what the kernel
// makes of it is what a peer sees: one SCM_RIGHTS message with the
// descriptors in order, or no control message at all for none.
TEST(ControlBuffer, PeerReceivesTheDescriptorsInOrderAndNoControlMessageForNone) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t size;         // on 64-bit Linux
    std::size_t size_narrow;  // on 32-bit Linux
  };
  static constexpr Case kCases[] = {
      {"no descriptor: the bare header", 0, 16, 12},
      {"one descriptor", 1, 24, 16},
      {"two descriptors fill the padding", 2, 24, 20},
      {"three descriptors", 3, 32, 24},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fd files[] = {make_file("first"), make_file("second"), make_file("third")};
    // Sent in an order other than that of the descriptor numbers.
    const int raw[] = {files[2].get(), files[0].get(), files[1].get()};
    const std::span<const int> fds(raw, c.count);
    Message message = Message::create(bytes_of("\x01"), fds);
    Result<std::vector<std::uint8_t>> buffer = message.control_msg_buf();
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->size(), pick(c.size, c.size_narrow));

    Channel channel;
    ASSERT_TRUE(channel.daemon.send(std::move(message)).has_value());
    ClientReceived got = channel.client_receive();
    EXPECT_EQ(got.data, bytes_of("\x01"));
    EXPECT_EQ(got.flags & MSG_CTRUNC, 0);
    EXPECT_EQ(got.controllen, c.count == 0 ? 0 : CMSG_SPACE(c.count * sizeof(int)));
    ASSERT_EQ(got.fds.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i)
      EXPECT_TRUE(test::same_file(got.fds[i].get(), raw[i])) << "descriptor " << i;
  }
}

// A message that claims more descriptors than fit in 32 bits of length. The
// entries lie in an inaccessible mapping: reading any of them would crash.
class OversizedMessage final : public SocketMsg {
 public:
  explicit OversizedMessage(std::span<const int> fds) : fds_(fds) {}

 protected:
  std::span<const int> descriptors() const override { return fds_; }

 private:
  std::span<const int> fds_;
};

TEST(ControlBuffer, TooManyDescriptorsFailBeforeAnythingIsAllocatedOrRead) {
  constexpr std::size_t kCount = std::size_t{1} << 30;  // 4 n = 2^32
  void* area = ::mmap(nullptr, kCount * sizeof(int), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED) << std::strerror(errno);
  OversizedMessage message(std::span<const int>(static_cast<const int*>(area), kCount));

  Result<std::vector<std::uint8_t>> buffer = message.control_msg_buf();
  ::munmap(area, kCount * sizeof(int));
  ASSERT_FALSE(buffer.has_value());
  EXPECT_EQ(buffer.error().message(), "out of range integral type conversion attempted");
}

TEST(Response, EachReplyHasItsExactBytesAndControlBufferAndTheDaemonKeepsItsFile) {
  enum class Kind { New, Found, NoFile };
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t offset;
    std::string_view bytes;
    std::size_t control_size;  // these two on 64-bit Linux
    std::size_t cmsg_len;
    bool passes_file;
    std::size_t control_size_narrow;  // and on 32-bit Linux
    std::size_t cmsg_len_narrow;
  };
  static constexpr Case kCases[] = {
      {"NoFile: one byte, bare header, nothing passed", Kind::NoFile, 0, "\x04"sv, 16, 16, false, 12, 12},
      {"Found 4096", Kind::Found, 4096, "\x03\x00\x10\x00\x00\x00\x00\x00\x00"sv, 24, 20, true, 16, 16},
      {"Found: offset bytes little-endian", Kind::Found, 0x0807060504030201,
       "\x03\x01\x02\x03\x04\x05\x06\x07\x08"sv, 24, 20, true, 16, 16},
      {"Found 0", Kind::Found, 0, "\x03\x00\x00\x00\x00\x00\x00\x00\x00"sv, 24, 20, true, 16, 16},
      {"New: one byte and the module file", Kind::New, 0, "\x02"sv, 24, 20, true, 16, 16},
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fd file = make_file("module");
    const connection::Response response =
        c.kind == Kind::New     ? connection::Response(connection::Response::New{file.get()})
        : c.kind == Kind::Found ? connection::Response(connection::Response::Found{file.get(), c.offset})
                                : connection::Response(connection::Response::NoFile{});

    // What goes into sendmsg.
    Message message = response.message();
    EXPECT_EQ(message.data, bytes_of(c.bytes));
    EXPECT_EQ(message.fds, c.passes_file ? std::vector<int>{file.get()} : std::vector<int>{});
    std::vector<std::uint8_t> control = message.control_msg_buf().value();
    EXPECT_EQ(control.size(), pick(c.control_size, c.control_size_narrow));
    EXPECT_EQ(read_cmsg_len(control), pick(c.cmsg_len, c.cmsg_len_narrow));

    // What the client reads.
    Channel channel;
    ASSERT_TRUE(response.send(channel.daemon).has_value());
    ClientReceived got = channel.client_receive();
    EXPECT_EQ(got.data, bytes_of(c.bytes));
    EXPECT_EQ(got.flags & MSG_CTRUNC, 0);
    if (c.passes_file) {
      ASSERT_EQ(got.fds.size(), 1u);
      EXPECT_NE(got.fds[0].get(), file.get());
      EXPECT_TRUE(test::same_file(got.fds[0].get(), file.get()));
    } else {
      EXPECT_EQ(got.controllen, 0u) << "no control message at all";
      EXPECT_TRUE(got.fds.empty());
    }
    EXPECT_TRUE(test::fd_is_open(file.get())) << "the daemon's own descriptor stays open";
  }
}

TEST(Read, AcceptedLengthsTagsOffsetsAndErrorTexts) {
  enum class Read { Descriptor, Result };
  constexpr std::string_view kLengthFd = "Unexpected message length when receiving file descriptor";
  struct Case {
    const char* name;
    Read read;
    std::string_view wire;    // empty: the client closes without writing
    std::size_t length;       // when longer than `wire`, zero bytes follow up to it
    std::string_view error;   // empty when the read succeeds
    MessageTag tag;
    bool has_offset;
    std::uint64_t offset;
  };
  static constexpr Case kCases[] = {
      {"descriptor: client closes at once", Read::Descriptor, ""sv, 0, kLengthFd, {}, false, 0},
      {"descriptor: 2 bytes", Read::Descriptor, "\x01\x00"sv, 0, kLengthFd, {}, false, 0},
      {"descriptor: 9 bytes", Read::Descriptor, "\x01"sv, 9, kLengthFd, {}, false, 0},
      {"descriptor: Request", Read::Descriptor, "\x01"sv, 0, ""sv, MessageTag::Request, false, 0},
      {"descriptor: another valid tag is the session's to judge", Read::Descriptor, "\x05"sv, 0,
       ""sv, MessageTag::InitSuccessful, false, 0},
      {"descriptor: tag 0", Read::Descriptor, "\x00"sv, 0, "Unknown message tag: 0"sv, {}, false, 0},
      {"descriptor: tag 7", Read::Descriptor, "\x07"sv, 0, "Unknown message tag: 7"sv, {}, false, 0},
      {"descriptor: tag 255", Read::Descriptor, "\xff"sv, 0, "Unknown message tag: 255"sv, {},
       false, 0},
      {"result: client closes at once", Read::Result, ""sv, 0,
       "Unexpected message length (0) when receiving tag"sv, {}, false, 0},
      {"result: 2 bytes", Read::Result, "\x05\x01"sv, 0,
       "Unexpected message length (2) when receiving tag"sv, {}, false, 0},
      {"result: 5 bytes", Read::Result, "\x05\x01\x02\x03\x04"sv, 0,
       "Unexpected message length (5) when receiving tag"sv, {}, false, 0},
      {"result: one write of 300 bytes is read as 256", Read::Result, "\x05"sv, 300,
       "Unexpected message length (256) when receiving tag"sv, {}, false, 0},
      {"result: 9-byte InitFailed carries its offset", Read::Result,
       "\x06\x01\x02\x03\x04\x05\x06\x07\x08"sv, 0, ""sv, MessageTag::InitFailed, true,
       0x0807060504030201},
      {"result: 1-byte InitSuccessful has no offset", Read::Result, "\x05"sv, 0, ""sv,
       MessageTag::InitSuccessful, false, 0},
      {"result: an offset of 0 is still an offset", Read::Result, "\x05"sv, 9, ""sv,
       MessageTag::InitSuccessful, true, 0},
      {"result: offset 4096", Read::Result, "\x05\x00\x10"sv, 9, ""sv, MessageTag::InitSuccessful,
       true, 4096},
      {"result: tag 0", Read::Result, "\x00"sv, 0, "Unknown message tag: 0"sv, {}, false, 0},
      {"result: tag 7 in the 9-byte form", Read::Result, "\x07"sv, 9, "Unknown message tag: 7"sv,
       {}, false, 0},
      {"result: tag 255", Read::Result, "\xff"sv, 0, "Unknown message tag: 255"sv, {}, false, 0},
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    // Descriptor messages bring a file along, so that the table also shows
    // that a rejected message leaves no descriptor behind.
    Fd file = make_file("library");
    const std::size_t before = test::open_fd_count();

    std::vector<std::uint8_t> wire = bytes_of(c.wire);
    if (wire.size() < c.length) wire.resize(c.length, 0);
    if (wire.empty()) {
      channel.client.reset();
    } else if (c.read == Read::Descriptor) {
      const int fds[] = {file.get()};
      channel.client_send(wire, fds);
    } else {
      channel.client_send(wire);
    }

    if (c.read == Read::Descriptor) {
      Result<DescriptorMessage> got = read_descriptor_message(channel.daemon);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->tag, c.tag);
        ASSERT_TRUE(got->fd.valid());
        EXPECT_TRUE(test::same_file(got->fd.get(), file.get()));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
      }
    } else {
      Result<ResultMessage> got = read_result_message(channel.daemon);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->tag, c.tag);
        EXPECT_EQ(got->reloc_list_offset,
                  c.has_offset ? std::optional<std::uint64_t>(c.offset) : std::nullopt);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
    // The client end may have been closed above; nothing else may differ.
    EXPECT_EQ(test::open_fd_count(), before - (channel.client.valid() ? 0 : 1));
  }
}

TEST(Read, DescriptorMessageOwnsExactlyTheDescriptorsThatArrived) {
  struct Case {
    const char* name;
    std::size_t sent;
  };
  // The one-descriptor control buffer has room for two: a second one is
  // installed by the kernel and must be closed; a third is dropped there.
  static constexpr Case kCases[] = {
      {"no descriptor: no Fd, and the template's 0 is not taken", 0},
      {"one descriptor arrives", 1},
      {"a second descriptor is closed", 2},
      {"a third does not even arrive", 3},
  };
  StdinGuard stdin_guard;

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    Fd files[] = {make_file("first"), make_file("second"), make_file("third")};
    const int raw[] = {files[0].get(), files[1].get(), files[2].get()};
    const std::size_t before = test::open_fd_count();

    channel.client_send(bytes_of("\x01"), std::span<const int>(raw, c.sent));
    {
      Result<DescriptorMessage> got = read_descriptor_message(channel.daemon);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->tag, MessageTag::Request);
      if (c.sent == 0) {
        EXPECT_FALSE(got->fd.valid());
      } else {
        ASSERT_TRUE(got->fd.valid());
        struct stat received {}, sent {};
        ASSERT_EQ(::fstat(got->fd.get(), &received), 0);
        ASSERT_EQ(::fstat(files[0].get(), &sent), 0);
        EXPECT_EQ(received.st_dev, sent.st_dev);
        EXPECT_EQ(received.st_ino, sent.st_ino);
        EXPECT_EQ(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC, 0)
            << "received descriptors are not marked close-on-exec";
      }
      EXPECT_EQ(test::open_fd_count(), before + (c.sent == 0 ? 0 : 1))
          << "only the one kept descriptor may be open";
    }
    EXPECT_EQ(test::open_fd_count(), before);
    EXPECT_TRUE(test::fd_is_open(0)) << "a descriptor that never arrived was closed";
  }
}

TEST(Connection, ReceiveOwnsAtMostTheExpectedDescriptorsAndOnlyThoseThatArrived) {
  struct Case {
    const char* name;
    std::size_t expected;
    std::size_t sent;
    std::size_t kept;
  };
  static constexpr Case kCases[] = {
      {"none expected, one sent: the bare header has no room", 0, 1, 0},
      {"one expected, none sent", 1, 0, 0},
      {"one expected, one sent", 1, 1, 1},
      {"one expected, two sent: the second is installed, then closed", 1, 2, 1},
      {"one expected, three sent", 1, 3, 1},
      {"two expected, one sent", 2, 1, 1},
      {"two expected, three sent: the kernel drops the third", 2, 3, 2},
  };
  StdinGuard stdin_guard;

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    Fd files[] = {make_file("first"), make_file("second"), make_file("third")};
    const int raw[] = {files[0].get(), files[1].get(), files[2].get()};
    const std::size_t before = test::open_fd_count();

    channel.client_send(bytes_of("\x01"), std::span<const int>(raw, c.sent));
    {
      const std::vector<int> zeros(c.expected, 0);
      Result<Received> got = channel.daemon.receive(
          Message::create(std::vector<std::uint8_t>(256, 0), zeros));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->data, bytes_of("\x01"));
      ASSERT_EQ(got->fds.size(), c.kept);
      for (std::size_t i = 0; i < c.kept; ++i)
        EXPECT_TRUE(test::same_file(got->fds[i].get(), raw[i])) << "descriptor " << i;
      EXPECT_EQ(test::open_fd_count(), before + c.kept)
          << "nothing but the kept descriptors may be open";
    }
    EXPECT_EQ(test::open_fd_count(), before);
    EXPECT_TRUE(test::fd_is_open(0)) << "a descriptor that never arrived was closed";
  }
}

TEST(Read, ResultMessageTakesNoDescriptorThatComesWithIt) {
  StdinGuard stdin_guard;
  for (std::size_t sent : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(sent) + " descriptor(s) sent along");
    Channel channel;
    Fd files[] = {make_file("first"), make_file("second")};
    const int raw[] = {files[0].get(), files[1].get()};
    const std::size_t before = test::open_fd_count();

    channel.client_send(bytes_of("\x05\x00\x10\x00\x00\x00\x00\x00\x00"sv),
                        std::span<const int>(raw, sent));
    Result<ResultMessage> got = read_result_message(channel.daemon);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->tag, MessageTag::InitSuccessful);
    EXPECT_EQ(got->reloc_list_offset, std::optional<std::uint64_t>(4096));
    EXPECT_EQ(test::open_fd_count(), before);
    EXPECT_TRUE(test::fd_is_open(0));
  }
}

// Even where SIGPIPE is not ignored, a reply to a client that is gone is an
// error and raises no signal.
TEST(Connection, SendToAClosedPeerFailsWithBrokenPipeAndNoSignal) {
  WatchSigpipe sigpipe;
  Channel channel;
  channel.client.reset();
  Fd file = make_file("module");

  Result<void> sent = connection::Response(connection::Response::New{file.get()}).send(channel.daemon);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().os_error(), EPIPE);
  EXPECT_EQ(sent.error().message(), "Broken pipe (os error 32)");
  EXPECT_TRUE(test::fd_is_open(file.get()));
  EXPECT_FALSE(sigpipe.raised()) << "the send raised SIGPIPE";
}

// A send that the kernel takes only in part is an error, not a success: on a
// non-blocking socket whose peer reads nothing, a message larger than the
// socket's buffer goes out only up to the buffer's room.
TEST(Connection, ShortSendIsAnError) {
  Channel channel;
  ASSERT_EQ(::fcntl(channel.daemon.fd(), F_SETFL, O_NONBLOCK), 0);
  const std::vector<std::uint8_t> data(std::size_t{4} << 20, 0x5a);
  Result<void> sent = channel.daemon.send(Message::create(data, {}));
  ASSERT_FALSE(sent.has_value()) << "4 MiB went into the socket in one call";
  const std::string message = sent.error().message();
  EXPECT_TRUE(message.starts_with("Short send: ")) << message;
  EXPECT_TRUE(message.ends_with(" of 4194304 bytes")) << message;
  EXPECT_EQ(sent.error().os_error(), std::nullopt);
}

TEST(Connection, ReceiveTimeoutFailsBothReadsWithTheSystemError) {
  Channel channel;
  channel.daemon.set_receive_timeout(20ms);

  Result<DescriptorMessage> descriptor = read_descriptor_message(channel.daemon);
  ASSERT_FALSE(descriptor.has_value());
  EXPECT_EQ(descriptor.error().os_error(), EAGAIN);

  Result<ResultMessage> result = read_result_message(channel.daemon);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Resource temporarily unavailable (os error 11)");
}

// The bound goes onto the socket only once a read has to wait: a message
// that is already there is read without it.
TEST(Connection, ReceiveTimeoutReachesTheSocketOnlyWhenAReadWaits) {
  Channel channel;
  auto on_socket = [&] {
    timeval value{};
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(channel.daemon.fd(), SOL_SOCKET, SO_RCVTIMEO, &value, &size), 0);
    return std::chrono::microseconds(value.tv_sec * 1000000 + value.tv_usec);
  };
  const std::uint8_t request[] = {1};
  channel.client_send(request);
  ASSERT_TRUE(read_descriptor_message(channel.daemon).has_value());
  EXPECT_EQ(on_socket(), 0us);

  channel.daemon.set_receive_timeout(30ms);
  Result<ResultMessage> waited = read_result_message(channel.daemon);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().os_error(), EAGAIN);
  // As the kernel keeps it, in its own ticks.
  EXPECT_GE(on_socket(), 30ms);
  EXPECT_LT(on_socket(), 1s);
}

TEST(Connection, DestructionEndsTheStreamEvenWhileTheSocketIsSharedAndClosesIt) {
  auto [daemon_end, client_end] = socket_pair();
  const int number = daemon_end.get();
  // Another descriptor of the same socket keeps it alive past close(), so
  // the client sees the end of the stream only if the socket was shut down.
  Fd other(::dup(number));
  ASSERT_TRUE(other.valid());
  const std::size_t before = test::open_fd_count();

  std::optional<Connection> connection(std::in_place, std::move(daemon_end));
  connection.reset();
  EXPECT_EQ(test::open_fd_count(), before - 1);
  EXPECT_FALSE(test::fd_is_open(number));

  timeval limit{2, 0};
  ASSERT_EQ(::setsockopt(client_end.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::uint8_t byte;
  EXPECT_EQ(::read(client_end.get(), &byte, 1), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace velmora::connection::socket
