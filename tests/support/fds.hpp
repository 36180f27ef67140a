// Helpers for tests that check descriptors.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// Whether two descriptors refer to the same file (same st_dev and st_ino).
bool same_file(int a, int b);

}  // namespace velmora::test
