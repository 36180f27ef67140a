#include "channel.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::client::channel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Error system_error(int code, const std::string& context) {
  return Error(std::error_code(code, std::system_category()),
               context + ": " + std::system_category().message(code));
}

Error timeout_error(const std::string& message) {
  return Error(std::make_error_code(std::errc::timed_out), message);
}

std::string in_ms(milliseconds timeout) { return std::to_string(timeout.count()) + " ms"; }

// Sets SO_SNDTIMEO or SO_RCVTIMEO; a zero timeval would mean "no limit", so
// the bound is at least one millisecond.
bool set_timeout(int socket, int option, milliseconds timeout) {
  if (timeout < milliseconds(1)) timeout = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Runs one blocking socket call under a time-out of `timeout`. A call cut
// short by a signal is made again with what is left of the time, so the wait
// stays bounded however many signals arrive. Returns the call's result, with
// errno EAGAIN when the time ran out.
template <typename Call>
long bounded(int socket, int option, milliseconds timeout, Call call) {
  const auto deadline = Clock::now() + timeout;
  milliseconds left = timeout;
  for (;;) {
    if (!set_timeout(socket, option, left)) return -1;
    long result = call();
    if (result >= 0 || errno != EINTR) return result;
    left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) {
      errno = EAGAIN;
      return -1;
    }
  }
}

bool is_timeout(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool is_hangup(int code) { return code == EPIPE || code == ECONNRESET; }

}  // namespace

Error closed_error() {
  return Error(std::make_error_code(std::errc::connection_reset), "daemon closed the connection");
}

Error protocol_error(std::string message) {
  return Error(std::make_error_code(std::errc::protocol_error), std::move(message));
}

Result<UniqueFd> connect(const std::string& path, milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty())
    return std::unexpected(Error(std::make_error_code(std::errc::invalid_argument), "empty socket path"));
  if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
    return std::unexpected(system_error(path.size() >= sizeof address.sun_path ? ENAMETOOLONG : EINVAL,
                                        "connect " + path));
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(system_error(errno, "socket"));

  // A listener whose backlog is full keeps connect waiting; SO_SNDTIMEO
  // bounds that wait on a Unix socket.
  long result = bounded(socket.get(), SO_SNDTIMEO, timeout, [&] {
    return static_cast<long>(
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  });
  // A connect that a signal cut short may have completed meanwhile, in
  // which case the retry reports EISCONN.
  if (result < 0 && errno != EISCONN) {
    int code = errno;
    if (is_timeout(code)) return std::unexpected(timeout_error("connect " + path + ": timed out after " + in_ms(timeout)));
    return std::unexpected(system_error(code, "connect " + path));
  }
  return socket;
}

Result<void> send(int socket, const unsigned char* data, std::size_t size, int fd, const char* what,
                  milliseconds timeout) {
  iovec iov{const_cast<unsigned char*>(data), size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;

  union {
    cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  if (fd >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }

  // MSG_NOSIGNAL: a daemon that went away must give this caller an error,
  // never a SIGPIPE.
  long sent = bounded(socket, SO_SNDTIMEO, timeout,
                      [&] { return static_cast<long>(::sendmsg(socket, &message, MSG_NOSIGNAL)); });
  if (sent < 0) {
    int code = errno;
    if (is_hangup(code)) return std::unexpected(closed_error());
    if (is_timeout(code))
      return std::unexpected(timeout_error(std::string("send ") + what + ": timed out after " + in_ms(timeout)));
    return std::unexpected(system_error(code, std::string("send ") + what));
  }
  // The daemon reads each message with one recvmsg, so a message written in
  // part cannot be completed by a second write.
  if (static_cast<std::size_t>(sent) != size)
    return std::unexpected(Error(std::make_error_code(std::errc::io_error),
                                 std::string("send ") + what + ": short write"));
  return {};
}

Result<RawReply> receive(int socket, const char* what, milliseconds timeout) {
  RawReply reply;
  iovec iov{reply.data, RawReply::kCapacity};
  union {
    cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;

  long received = bounded(socket, SO_RCVTIMEO, timeout, [&] {
    return static_cast<long>(::recvmsg(socket, &message, MSG_CMSG_CLOEXEC));
  });
  if (received < 0) {
    int code = errno;
    if (code == ECONNRESET) return std::unexpected(closed_error());
    if (is_timeout(code))
      return std::unexpected(timeout_error(std::string("no ") + what + " from the daemon within " + in_ms(timeout)));
    return std::unexpected(system_error(code, std::string("receive ") + what));
  }
  reply.size = static_cast<std::size_t>(received);

  // Take ownership of every descriptor the kernel installed before looking
  // at anything else: the control buffer has room for two, and one that was
  // cut short may still carry some.
  reply.control_truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(0)) {
      reply.foreign_control = true;
      continue;
    }
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* at = CMSG_DATA(header);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, at + i * sizeof fd, sizeof fd);
      if (reply.fd_count < RawReply::kMaxFds) {
        reply.fds[reply.fd_count++].reset(fd);
      } else {
        ::close(fd);  // cannot happen with this buffer; never leave one open
        reply.control_truncated = true;
      }
    }
  }
  return reply;
}

}  // namespace velmora::client::channel
