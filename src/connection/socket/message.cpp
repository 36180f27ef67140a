#include "connection/socket/message.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace velmora::connection::socket {

// The control buffer is laid out by hand below, by the header's own offsets
// and its cmsg_len's own width (a size_t: 8 bytes on 64-bit Linux, where the
// header is 16, and 4 on 32-bit, where it is 12); the descriptors follow the
// header directly.
using CmsgLength = decltype(cmsghdr::cmsg_len);
static_assert(CMSG_LEN(0) == sizeof(cmsghdr));
static_assert(sizeof(int) == 4);

namespace {

constexpr std::size_t kHeaderSize = CMSG_LEN(0);

}  // namespace

std::string_view to_string(MessageTag tag) {
  switch (tag) {
    case MessageTag::Request: return "Request";
    case MessageTag::New: return "New";
    case MessageTag::Found: return "Found";
    case MessageTag::NoFile: return "NoFile";
    case MessageTag::InitSuccessful: return "InitSuccessful";
    case MessageTag::InitFailed: return "InitFailed";
  }
  return "Unknown";
}

Result<MessageTag> decode_tag(std::uint8_t byte) {
  if (byte < static_cast<std::uint8_t>(MessageTag::Request) ||
      byte > static_cast<std::uint8_t>(MessageTag::InitFailed))
    return fail("Unknown message tag: " + std::to_string(byte));
  return static_cast<MessageTag>(byte);
}

Result<std::vector<std::uint8_t>> SocketMsg::control_msg_buf() const {
  std::span<const int> fds = descriptors();

  // The descriptor area's length must fit the kernel's 32-bit view of it.
  // Decided from the count alone, before anything is allocated or read.
  if (fds.size() > std::numeric_limits<std::uint32_t>::max() / sizeof(int))
    return fail("out of range integral type conversion attempted");
  const std::size_t payload = fds.size() * sizeof(int);

  std::vector<std::uint8_t> buffer(CMSG_SPACE(payload), 0);
  const CmsgLength len = kHeaderSize + payload;
  const std::int32_t level = SOL_SOCKET;
  const std::int32_t type = SCM_RIGHTS;
  std::memcpy(buffer.data() + offsetof(cmsghdr, cmsg_len), &len, sizeof len);
  std::memcpy(buffer.data() + offsetof(cmsghdr, cmsg_level), &level, sizeof level);
  std::memcpy(buffer.data() + offsetof(cmsghdr, cmsg_type), &type, sizeof type);
  if (payload != 0) std::memcpy(buffer.data() + kHeaderSize, fds.data(), payload);
  return buffer;
}

Message Message::create(std::span<const std::uint8_t> data, std::span<const int> fds) {
  Message message;
  message.data.assign(data.begin(), data.end());
  message.fds.assign(fds.begin(), fds.end());
  return message;
}

}  // namespace velmora::connection::socket
