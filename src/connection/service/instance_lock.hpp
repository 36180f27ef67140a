// The lock that lets one daemon at a time own the socket path.
//
// An exclusive flock on a file in a directory of the daemon's own
// ("/run/vrel_cached/lock"), held through a descriptor that stays open for
// the process's life. The kernel drops it when the process dies, however it
// dies, so a crash never blocks the next start.
//
// The directory belongs to the daemon's effective user (root's, as the unit
// runs it) and no one else may enter it (mode 0700): it is made so when it is
// missing (the unit's RuntimeDirectory= makes it too), opened without
// following a symbolic link, and refused when it is anything else. So no
// other user can open the lock file, let alone hold its lock or wait for it,
// and whatever is in the directory was put there by the daemon's user: the
// file is used as it is, never replaced, and its content decides nothing.
// The holder writes its pid into it only so that a second daemon can name
// it.
#pragma once

#include <string>

#include "error.hpp"
#include "fd.hpp"

namespace velmora::connection {

// Makes or checks the directory of `path` (see above), then opens (creating
// it, mode 0600) and locks the file at `path` in it; the returned descriptor
// holds the lock. Fails with "Another vrel_cached (pid N) is running: it
// holds PATH" while another process holds the lock (without the pid when the
// file does not tell it yet), or with "Could not lock PATH" and the reason:
// the directory is a symbolic link, no directory, another user's or open to
// others ("DIR is not a directory of uid U's own (owner uid V, mode 0755)"),
// the file is no regular file, or the system error of a call.
Result<Fd> take_instance_lock(const std::string& path);

}  // namespace velmora::connection
