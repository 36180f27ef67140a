// Helpers for tests that check descriptors.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace velmora::test {

// How many descriptors this process has open (entries of /proc/self/fd).
std::size_t open_fd_count();

// Whether `fd` is an open descriptor of this process.
bool fd_is_open(int fd);

// The whole content of the file behind `fd`, read from offset 0 (pread:
// the file offset stays where it was).
std::string contents_of(int fd);

// Whether two descriptors refer to the same file (same st_dev and st_ino).
bool same_file(int a, int b);

}  // namespace velmora::test
