// The descriptors that recvmsg installed, read from the control data it
// filled: every reader of a message from a peer walks them the same way,
// whether it keeps them or closes them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::connection::socket {

// Calls `take(fd)` for each descriptor in the SCM_RIGHTS entries of
// `header`. Only what recvmsg reports is trusted: msg_controllen bounds the
// walk (the buffer may still hold a template's header and its zero entries,
// which are no descriptors), and each header's cmsg_len tells how many
// descriptors it carries.
template <typename Take>
void for_each_received_descriptor(msghdr& header, Take take) {
  if (header.msg_controllen < sizeof(cmsghdr)) return;
  const auto* end = static_cast<const std::uint8_t*>(header.msg_control) + header.msg_controllen;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_len < CMSG_LEN(0)) break;
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const auto* data = CMSG_DATA(cmsg);
    std::size_t bytes = cmsg->cmsg_len - CMSG_LEN(0);
    if (bytes > static_cast<std::size_t>(end - data)) bytes = static_cast<std::size_t>(end - data);
    for (std::size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
      int fd;
      std::memcpy(&fd, data + i, sizeof fd);
      if (fd >= 0) take(fd);
    }
  }
}

}  // namespace velmora::connection::socket
