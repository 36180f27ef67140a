// One request to the daemon and, after New, the one report on the filling.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <velmora/client.hpp>

#include "channel.hpp"

namespace velmora::client {
namespace {

// Tags of the wire format: byte 0 of every message.
enum Tag : unsigned char {
  kRequest = 1,
  kNew = 2,
  kFound = 3,
  kNoFile = 4,
  kInitSuccessful = 5,
  kInitFailed = 6,
};

Error invalid(std::string message) {
  return Error(std::make_error_code(std::errc::invalid_argument), std::move(message));
}

// A reply of the right tag with the wrong shape, for instance
// "malformed Found reply: 9 data bytes, 2 descriptors".
Error malformed(const char* name, const channel::RawReply& reply) {
  return channel::protocol_error(std::string("malformed ") + name + " reply: " + std::to_string(reply.size) +
                                 " data bytes, " + std::to_string(reply.fd_count) +
                                 (reply.fd_count == 1 ? " descriptor" : " descriptors"));
}

std::uint64_t read_le64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Checks one reply against the wire format and turns it into a Reply. Every
// descriptor that the reply does not hand on is closed with it.
Result<Reply> decode(channel::RawReply reply, UniqueFd connection, std::chrono::milliseconds timeout) {
  if (reply.control_truncated)
    return std::unexpected(channel::protocol_error("reply carried more descriptors than fit in its buffer"));
  if (reply.foreign_control)
    return std::unexpected(channel::protocol_error("reply carried control data other than descriptors"));
  if (reply.size == 0) return std::unexpected(channel::closed_error());

  switch (reply.data[0]) {
    case kFound:
      if (reply.size != 9 || reply.fd_count != 1) return std::unexpected(malformed("Found", reply));
      return Found{std::move(reply.fds[0]), read_le64(reply.data + 1)};
    case kNoFile:
      if (reply.size != 1 || reply.fd_count != 0) return std::unexpected(malformed("NoFile", reply));
      return NoFile{};
    case kNew: {
      if (reply.size != 1 || reply.fd_count != 1) return std::unexpected(malformed("New", reply));
      UniqueFd module_file = std::move(reply.fds[0]);
      // A module file whose earlier filling failed comes back with what was
      // written then, and its offset is shared with the daemon's descriptor:
      // start the caller off empty, at 0.
      if (::ftruncate(module_file.get(), 0) != 0 || ::lseek(module_file.get(), 0, SEEK_SET) != 0) {
        int code = errno;
        New declined(std::move(connection), std::move(module_file), timeout);
        (void)declined.report_failure();
        return std::unexpected(Error(std::error_code(code, std::system_category()),
                                     "empty module file: " + std::system_category().message(code)));
      }
      return New(std::move(connection), std::move(module_file), timeout);
    }
    default:
      return std::unexpected(channel::protocol_error("unexpected reply tag " + std::to_string(reply.data[0])));
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  if (old >= 0) ::close(old);
}

Result<Reply> request(int library_fd, const Options& options) {
  if (library_fd < 0) return std::unexpected(invalid("invalid library descriptor " + std::to_string(library_fd)));
  if (options.timeout <= std::chrono::milliseconds(0))
    return std::unexpected(invalid("time-out must be positive, got " + std::to_string(options.timeout.count()) + " ms"));

  // First, connect; then send the Request, the tag with the library's
  // descriptor beside it, in one write; then read the one reply.
  auto connection = channel::connect(options.socket_path, options.timeout);
  if (!connection) return std::unexpected(connection.error());

  const unsigned char tag = kRequest;
  if (auto sent = channel::send(connection->get(), &tag, 1, library_fd, "Request", options.timeout); !sent)
    return std::unexpected(sent.error());

  auto reply = channel::receive(connection->get(), "reply", options.timeout);
  if (!reply) return std::unexpected(reply.error());

  // Found and NoFile end the exchange: the connection closes when it goes
  // out of scope here. New keeps it for the report.
  return decode(std::move(*reply), std::move(*connection), options.timeout);
}

Result<void> New::report_success(std::uint64_t reloc_list_offset) {
  unsigned char message[9] = {kInitSuccessful};
  for (int i = 0; i < 8; ++i) message[1 + i] = static_cast<unsigned char>(reloc_list_offset >> (8 * i));
  return report(message, sizeof message, "InitSuccessful");
}

Result<void> New::report_failure() {
  const unsigned char message[1] = {kInitFailed};
  return report(message, sizeof message, "InitFailed");
}

// Sends the report, then waits for the daemon to close its end: it reads the
// report, acts on it and ends the session without a word. The connection is
// gone afterwards, whatever the outcome.
Result<void> New::report(const unsigned char* data, std::size_t size, const char* what) {
  if (!connection_) return std::unexpected(invalid("the module file has already been reported on"));
  UniqueFd connection = std::move(connection_);

  if (auto sent = channel::send(connection.get(), data, size, -1, what, timeout_); !sent)
    return std::unexpected(sent.error());

  // The daemon would close with ECONNRESET here if it had not read the
  // report; receive() reports that as a closed connection, which it is.
  auto end = channel::receive(connection.get(), "end of the exchange", timeout_);
  if (!end) return std::unexpected(end.error());
  if (end->size != 0 || end->fd_count != 0)
    return std::unexpected(channel::protocol_error(std::string("unexpected message from the daemon after ") + what));
  return {};
}

}  // namespace velmora::client
