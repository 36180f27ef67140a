#include "connection/listener/resource_capability.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::connection {

bool holds_resource_capability() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto effective = [&](int capability) {
    return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
  };
  // The two that the kernel's check of a sender's descriptors in flight
  // lets through.
  return effective(CAP_SYS_RESOURCE) || effective(CAP_SYS_ADMIN);
}

}  // namespace velmora::connection
