// holds_resource_capability: whether this process may exceed resource
// limits (CAP_SYS_RESOURCE in its effective set).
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
