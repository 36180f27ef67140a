/*
 * Counts, compares, reads and passes descriptors with plain system calls. send_with_fds and
 * receive_with_fds are counterparts: both lay out room for 8 descriptors in an SCM_RIGHTS control
 * message, and the receiver owns what it gets until it hands the list to close_all.
 */
#include "support/fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velmora::test {

std::size_t open_fd_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four entries, and 3 is returned.
  return count - 1;  // the directory stream's own descriptor
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string contents_of(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    // End of file and a read error both end the loop, so an unreadable descriptor gives an empty
    // or shortened text.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

ssize_t send_with_fds(int socket, std::span<const std::uint8_t> data, std::span<const int> fds,
                      int flags) {
  constexpr std::size_t kMost = 8;
  if (fds.size() > kMost) return -1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(kMost * sizeof(int))] = {};
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  if (!fds.empty()) {
    header.msg_control = control;
    // CMSG_SPACE includes the padding after the data and sizes the buffer; CMSG_LEN leaves it out
    // and goes into the header, from which the receiver works out the count.
    header.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }
  return ::sendmsg(socket, &header, flags);
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Received receive_with_fds(int socket) {
  Received received;
  received.data.assign(256, 0);
  iovec iov{received.data.data(), received.data.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  received.result = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  // Cut to the bytes that came; on a close or an error it is empty.
  received.data.resize(received.result > 0 ? static_cast<std::size_t>(received.result) : 0);
  if (received.result < 0) return received;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // Three descriptors of 4 bytes make cmsg_len CMSG_LEN(12); less the header that leaves 12, so
    // the count is 3.
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      // Copied bytewise, as the control data is a byte array and not an array of int.
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof fd, sizeof fd);
      received.fds.push_back(fd);
    }
  }
  return received;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace velmora::test
