// The two sides of the benchmark's wire format, kept minimal: the load client
// and the reference server share these, and neither links the daemon.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::bench {

// The 8 little-endian bytes of a relocation list offset, after the tag.
inline void put_offset(unsigned char* out, std::uint64_t offset) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(offset >> (8 * i));
}

// One message in one sendmsg call, with `fd` in an SCM_RIGHTS control
// message when it is not -1.
inline ssize_t send_message(int socket, const unsigned char* data, std::size_t length, int fd, int flags) {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<unsigned char*>(data), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return ::sendmsg(socket, &msg, flags);
}

}  // namespace velmora::bench
