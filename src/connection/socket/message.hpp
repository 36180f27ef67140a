// Messages of the client protocol and the control buffers that carry their
// descriptors (one SCM_RIGHTS control message beside the data bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora::connection::socket {

// The first byte of every message.
enum class MessageTag : std::uint8_t {
  Request = 1,         // client: the file to prepare travels with it
  New = 2,             // daemon: a fresh module file to fill travels with it
  Found = 3,           // daemon: the cached copy and its offset
  NoFile = 4,          // daemon: nothing handed out
  InitSuccessful = 5,  // client: filled; carries the relocation list offset
  InitFailed = 6,      // client: could not fill
};

// "Request", "New", …
std::string_view to_string(MessageTag tag);

// "Unknown message tag: N" for bytes outside 1 to 6.
Result<MessageTag> decode_tag(std::uint8_t byte);

// A message whose descriptors travel as ancillary data. Received
// descriptors are never copied back into a message's slots:
// Connection::receive owns only those that the kernel reports having
// installed, since a read can bring fewer than the template has room for
// (the rest of the buffer still holds the template's zeros).
class SocketMsg {
 public:
  virtual ~SocketMsg() = default;

  // The zero-filled control buffer of CMSG_SPACE(4 n) bytes for the n
  // descriptors of fds(): cmsg_len CMSG_LEN(4 n) (16 + 4 n on 64-bit
  // Linux), SOL_SOCKET, SCM_RIGHTS, then the descriptors. "out of range
  // integral type conversion attempted" when 4 n does not fit in 32 bits.
  Result<std::vector<std::uint8_t>> control_msg_buf() const;

 protected:
  virtual std::span<const int> descriptors() const = 0;
};

// One message as the channel handles it. It owns no descriptors: destroying
// it closes nothing.
class Message final : public SocketMsg {
 public:
  static Message create(std::span<const std::uint8_t> data, std::span<const int> fds);

  std::vector<std::uint8_t> data;
  std::vector<int> fds;

 protected:
  std::span<const int> descriptors() const override { return fds; }
};

}  // namespace velmora::connection::socket
