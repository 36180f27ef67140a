#include "connection/socket/connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstring>
#include <string>

#include "connection/socket/received_descriptors.hpp"

namespace velmora::connection::socket {

namespace {

// The read size of both client messages: more than any of them needs, so an
// over-long write shows up as a wrong length instead of a partial message.
constexpr std::size_t kReadSize = 256;
// The zero-filled data of both read templates.
constexpr std::array<std::uint8_t, kReadSize> kZeros{};

msghdr message_header(std::vector<std::uint8_t>& data, iovec& iov,
                      std::vector<std::uint8_t>& control) {
  iov.iov_base = data.data();
  iov.iov_len = data.size();
  msghdr header{};
  header.msg_name = nullptr;
  header.msg_namelen = 0;
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  header.msg_flags = 0;
  return header;
}

// Takes ownership of every descriptor that the kernel installed into the
// control data that recvmsg filled.
std::vector<Fd> take_received_descriptors(msghdr& header) {
  std::vector<Fd> fds;
  for_each_received_descriptor(header, [&](int fd) { fds.emplace_back(fd); });
  return fds;
}

}  // namespace

Connection::~Connection() {
  if (!socket_) return;
  // Shut down first so that the client reads the end of the stream even if
  // some other descriptor of this socket is still open. A failure changes
  // nothing: the session is over and the descriptor is closed regardless.
  (void)::shutdown(socket_.get(), SHUT_RDWR);
}

Result<void> Connection::send(Message message) {
  std::vector<std::uint8_t> control = VELMORA_TRY(message.control_msg_buf());
  iovec iov{};
  msghdr header = message_header(message.data, iov, control);
  // The 16-byte header goes along even when no descriptor does. A client
  // that has gone makes the send fail with EPIPE, never raise SIGPIPE. A
  // short write is not retried but is an error: the client would read a
  // truncated reply.
  const ssize_t sent = ::sendmsg(socket_.get(), &header, MSG_NOSIGNAL);
  if (sent < 0) return fail_errno();
  if (static_cast<std::size_t>(sent) != message.data.size())
    return fail("Short send: " + std::to_string(sent) + " of " +
                std::to_string(message.data.size()) + " bytes");
  return {};
}

Result<Received> Connection::receive(Message templ) {
  const std::size_t expected = templ.fds.size();
  std::vector<std::uint8_t> control = VELMORA_TRY(templ.control_msg_buf());
  iovec iov{};
  msghdr header = message_header(templ.data, iov, control);

  // One read: what the socket holds up to the template's size, or zero bytes
  // at the end of the stream. Where nothing is there yet, the read waits,
  // bounded by the timeout, which only now needs to be on the socket.
  ssize_t count = ::recvmsg(socket_.get(), &header, MSG_DONTWAIT);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (timeout_ != timeout_on_socket_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
      timeval value{};
      value.tv_sec = static_cast<time_t>(seconds.count());
      value.tv_usec = static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout_ - seconds).count());
      if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return fail_errno();
      timeout_on_socket_ = timeout_;
    }
    header = message_header(templ.data, iov, control);
    count = ::recvmsg(socket_.get(), &header, 0);
  }
  if (count < 0) return fail_errno();

  // Own every descriptor that arrived before anything else can go wrong,
  // whatever MSG_CTRUNC says; those beyond the expected count (the buffer
  // for one has room for two) are closed here by their owners.
  std::vector<Fd> fds = take_received_descriptors(header);
  if (fds.size() > expected) fds.resize(expected);

  templ.data.resize(static_cast<std::size_t>(count));
  return Received{std::move(templ.data), std::move(fds)};
}

Result<DescriptorMessage> read_descriptor_message(Connection& connection) {
  const int expected[] = {0};
  Received received = VELMORA_TRY(connection.receive(Message::create(kZeros, expected)));

  // A descriptor that came with a message of the wrong length or tag is
  // closed by its owner when `received` goes.
  if (received.data.size() != 1)
    return fail("Unexpected message length when receiving file descriptor");
  MessageTag tag = VELMORA_TRY(decode_tag(received.data[0]));
  Fd fd = received.fds.empty() ? Fd() : std::move(received.fds.front());
  return DescriptorMessage{tag, std::move(fd)};
}

Result<ResultMessage> read_result_message(Connection& connection) {
  // No descriptor expected: the control buffer is the bare header, so the
  // kernel installs none that a client might send along.
  Received received = VELMORA_TRY(connection.receive(Message::create(kZeros, {})));

  const std::vector<std::uint8_t>& data = received.data;
  std::optional<std::uint64_t> offset;
  if (data.size() == 9) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i >= 1; --i) value = (value << 8) | data[i];
    offset = value;
  } else if (data.size() != 1) {
    return fail("Unexpected message length (" + std::to_string(data.size()) +
                ") when receiving tag");
  }
  MessageTag tag = VELMORA_TRY(decode_tag(data[0]));
  return ResultMessage{tag, offset};
}

}  // namespace velmora::connection::socket
