// The lock that lets one daemon at a time own the socket path.
//
// An exclusive flock on a file beside the socket ("/run/vrel_cache.lock"),
// held through a descriptor that stays open for the process's life. The
// kernel drops it when the process dies, however it dies, so a crash never
// blocks the next start. The holder writes its pid into the file, so that a
// second daemon can name it.
//
// The file is the daemon's user's alone (root's: mode 0600, one link, a
// regular file), so that no other user can open it, let alone hold its lock
// or wait for it and so keep the next daemon from starting. A file at the
// path that is not so (an earlier version's 0644 file, anything put there)
// is replaced by a fresh one before it is used, unless a live vrel_cached
// of the daemon's user holds its lock and is named in it.
#pragma once

#include <string>

#include "error.hpp"
#include "fd.hpp"

namespace velmora::connection {

// Opens (creating it, or replacing an unfit one, mode 0600) and locks the
// file at `path`; the returned descriptor holds the lock. Fails with "Another vrel_cached (pid N) is
// running: it holds PATH" while a live process holds it (without the pid
// when the file does not tell it yet), or with the system error of open or
// flock as the cause of "Could not lock PATH".
Result<Fd> take_instance_lock(const std::string& path);

}  // namespace velmora::connection
