// The credentials that the kernel recorded for a Unix socket's peer.
#pragma once

#include <sys/types.h>

#include "error.hpp"

namespace velmora::connection {

// The uid of the connection's peer as it was when it connected
// (SO_PEERCRED); fails with the system error.
Result<uid_t> peer_uid(int socket);

}  // namespace velmora::connection
