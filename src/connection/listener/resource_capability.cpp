#include "connection/listener/resource_capability.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace velmora::connection {

bool initial_user_namespace(const std::string& uid_map) noexcept {
  try {
    std::ifstream file(uid_map);
    unsigned long long inside = 1, outside = 1, count = 0;
    if (!(file >> inside >> outside >> count)) return false;
    std::string more;
    return inside == 0 && outside == 0 && count == 4294967295ULL && !(file >> more);
  } catch (...) {
    return false;
  }
}

bool holds_resource_capability(const std::string& uid_map) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto effective = [&](int capability) {
    return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
  };
  // The two that the kernel's check of a sender's descriptors in flight
  // lets through, which it asks of the initial user namespace.
  return (effective(CAP_SYS_RESOURCE) || effective(CAP_SYS_ADMIN)) && initial_user_namespace(uid_map);
}

}  // namespace velmora::connection
