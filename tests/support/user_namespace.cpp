/*
 * Tells the machine's root from a namespace's by the uid map, and gives a process without uid 0 a
 * user namespace where its own ids appear as 0.
 */
#include "support/user_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmora::test {
namespace {

// Writes `text` to the /proc file `path`; whether all of it went.
bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes a uid or gid map in a single write, so a short one is a failure and is not
  // continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

bool is_real_root() {
  if (::geteuid() != 0) return false;
  // The initial namespace maps every uid onto itself: "0 0 4294967295".
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 1, outside = 1, count = 0;
  return (map >> inside >> outside >> count) && inside == 0 && outside == 0 && count == 4294967295ul;
}

std::string become_namespace_root(int extra_flags) {
  if (::geteuid() == 0) return "";
  // Both ids are read before unshare: until the maps are written, the new namespace shows the
  // overflow ids instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | extra_flags) != 0)
    return std::string("needs root, or an unprivileged user namespace: unshare(CLONE_NEWUSER): ") +
           std::strerror(errno);
  // An unprivileged process may write gid_map only after setgroups is denied, hence this order.
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return std::string("cannot map uid and gid 0 in a user namespace: ") + std::strerror(errno);
  return "";
}

}  // namespace velmora::test
