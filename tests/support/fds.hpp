// Helpers for tests that check descriptors.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::test {

// How many descriptors this process has open (entries of /proc/self/fd).
std::size_t open_fd_count();

// Whether `fd` is an open descriptor of this process.
bool fd_is_open(int fd);

// The whole content of the file behind `fd`, read from offset 0 (pread:
// the file offset stays where it was).
std::string contents_of(int fd);

// One sendmsg of `data` with `fds` in one SCM_RIGHTS control message (no
// control data when `fds` is empty); sendmsg's result. At most 8
// descriptors. Allocates nothing, so a forked child may call it.
ssize_t send_with_fds(int socket, std::span<const std::uint8_t> data, std::span<const int> fds,
                      int flags = 0);

// What one recvmsg brought: its result, the bytes (at most 256) and every
// descriptor that came with them (at most 8; close-on-exec, the caller's).
struct Received {
  ssize_t result = -1;
  std::vector<unsigned char> data;
  std::vector<int> fds;
};
Received receive_with_fds(int socket);

// Closes each of `fds`.
void close_all(const std::vector<int>& fds);

// Whether two descriptors refer to the same file (same st_dev and st_ino).
bool same_file(int a, int b);

}  // namespace velmora::test
