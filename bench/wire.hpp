// The two sides of the benchmark's wire format, kept minimal: the load and
// share clients and the reference server share these, and none links the daemon.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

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

// One reply of the daemon, in one recvmsg; `fd` is ours to close (of several
// descriptors, the first: the rest are closed at once).
struct Reply {
  ssize_t length = -1;  // -1: recvmsg failed
  unsigned char tag = 0;
  std::uint64_t offset = 0;
  int fd = -1;
  bool truncated = false;
};

inline Reply receive_reply(int socket) {
  unsigned char data[9] = {};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Reply reply;
  reply.length = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  if (reply.length < 0) return reply;
  reply.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (reply.fd < 0) reply.fd = fd;
      else ::close(fd);  // more than one: keep the first, the rest must not leak
    }
  }
  if (reply.length > 0) reply.tag = data[0];
  if (reply.length == 9)
    for (int i = 0; i < 8; ++i) reply.offset |= static_cast<std::uint64_t>(data[1 + i]) << (8 * i);
  return reply;
}

}  // namespace velmora::bench
