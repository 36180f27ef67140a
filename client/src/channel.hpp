// The client's side of the daemon's socket: connecting, writing one message
// with one sendmsg, and reading one reply with one recvmsg, each wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/socket.h>

#include <velmora/client.hpp>

namespace velmora::client::channel {

// What one recvmsg brought: the data bytes, every descriptor that arrived
// (owned, so an error path that drops the reply closes them all) and whether
// the control data was cut short or held something other than descriptors.
struct RawReply {
  // Room for more than the longest reply (9 bytes), so that an overlong one
  // is seen as such instead of being read in part.
  static constexpr std::size_t kCapacity = 16;
  // As many descriptors as a CMSG_SPACE(4) control buffer can bring.
  static constexpr std::size_t kMaxFds = (CMSG_SPACE(sizeof(int)) - CMSG_LEN(0)) / sizeof(int);
  unsigned char data[kCapacity] = {};
  std::size_t size = 0;
  UniqueFd fds[kMaxFds];
  std::size_t fd_count = 0;
  bool control_truncated = false;
  bool foreign_control = false;
};

// A connected, close-on-exec stream socket to `path`.
Result<UniqueFd> connect(const std::string& path, std::chrono::milliseconds timeout);

// Writes `size` bytes (and `fd` as SCM_RIGHTS, unless it is -1) with one
// sendmsg; `what` names the message in errors.
Result<void> send(int socket, const unsigned char* data, std::size_t size, int fd, const char* what,
                  std::chrono::milliseconds timeout);

// Reads once with room for one descriptor (a CMSG_SPACE(4) control buffer);
// `what` says what was awaited, for the time-out's message. A reply of zero
// bytes is the end of the stream, not an error.
Result<RawReply> receive(int socket, const char* what, std::chrono::milliseconds timeout);

// The error for a daemon that closed its end.
Error closed_error();
// The error for a reply that breaks the wire format.
Error protocol_error(std::string message);

}  // namespace velmora::client::channel
