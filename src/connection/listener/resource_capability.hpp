// holds_resource_capability: whether the kernel's count of descriptors in
// flight binds this process (it does not with CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN in its effective set).
//
// It decides whether an unread reply can be withdrawn. The kernel charges
// every descriptor in flight over a Unix socket to the sender's user, and
// refuses further sends past the sender's RLIMIT_NOFILE, unless the sender
// holds CAP_SYS_RESOURCE (or CAP_SYS_ADMIN). Closing our end of a
// connection does not end that charge while the peer keeps its end open,
// so only a daemon that the check does not bind may close connections
// whose replies are unread.
#pragma once

namespace velmora::connection {

bool holds_resource_capability() noexcept;

}  // namespace velmora::connection
