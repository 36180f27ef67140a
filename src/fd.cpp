/*
 * Replaces a held descriptor, storing the new one before closing the old.
 */
#include "fd.hpp"

#include <unistd.h>

namespace velmora {

void Fd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

}  // namespace velmora
