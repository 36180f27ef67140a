// holds_resource_capability: whether the kernel's count of descriptors in
// flight binds this process (it does not with CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN in its effective set, in the initial user namespace).
//
// It decides whether an unread reply can be withdrawn. The kernel charges
// every descriptor in flight over a Unix socket to the sender's user, and
// refuses further sends past the sender's RLIMIT_NOFILE, unless the sender
// holds CAP_SYS_RESOURCE (or CAP_SYS_ADMIN) in the initial user namespace:
// a daemon in a container of its own user namespace (a rootless or
// unprivileged one) holds every capability there, and the check binds it
// all the same. Closing our end of a connection does not end that charge
// while the peer keeps its end open, so only a daemon that the check does
// not bind may close connections whose replies are unread.
#pragma once

#include <string>

namespace velmora::connection {

// `uid_map` is the process's own (/proc/self/uid_map).
bool holds_resource_capability(const std::string& uid_map = "/proc/self/uid_map") noexcept;

// Whether `uid_map` maps every uid to itself, as only the initial user
// namespace's does; false when it cannot be read.
bool initial_user_namespace(const std::string& uid_map) noexcept;

}  // namespace velmora::connection
