/*
 * Asks the kernel for a Unix socket's peer credentials and passes on the uid alone, without pid or
 * gid.
 */
#include "connection/session/peer.hpp"

#include <sys/socket.h>

namespace velmora::connection {

Result<uid_t> peer_uid(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return fail_errno();
  return credentials.uid;
}

}  // namespace velmora::connection
