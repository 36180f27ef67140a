#include "connection/service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmora::connection {
namespace {

constexpr mode_t kLockMode = 0600;

// The pid that the holder wrote, if the file holds one.
std::string holder_pid(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i) pid += text[i];
  return pid;
}

// Whether the lock file is this process's user's alone: a regular file with
// one link, owned by that user and group, mode 0600. No other user can have
// opened such a file, so whoever holds its lock is a daemon.
bool is_private(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() &&
         status.st_gid == ::getegid() && (status.st_mode & 07777) == kLockMode;
}

// Whether `pid` names a live vrel_cached of this user. A process of another
// user may be invisible here (hidepid), which counts as none.
bool is_own_daemon(const std::string& pid) {
  struct stat status {};
  if (pid.empty() || ::stat(("/proc/" + pid).c_str(), &status) != 0 || status.st_uid != ::geteuid())
    return false;
  Fd comm(::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  char name[32] = {};
  return comm && ::read(comm.get(), name, sizeof name - 1) > 0 && std::string(name) == "vrel_cached\n";
}

// Whether `path` still names the file open as `fd`.
bool still_names(const std::string& path, int fd) {
  struct stat named {}, held {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// Puts a fresh private file in the place of whatever is at `path`: written
// beside it, then renamed over it, so that the path never names nothing.
// Its mode and owner are set outright, so that neither the umask nor a
// set-group-ID directory keeps it from being private.
Result<void> replace_with_private_file(const std::string& path) {
  std::string name = path + ".XXXXXX";
  Fd fresh(::mkostemp(name.data(), O_CLOEXEC));
  if (!fresh) return fail("Could not lock " + path, Error::last_os_error());
  if (::fchmod(fresh.get(), kLockMode) != 0 || ::fchown(fresh.get(), ::geteuid(), ::getegid()) != 0 ||
      ::rename(name.c_str(), path.c_str()) != 0) {
    Error error = Error::last_os_error();
    ::unlink(name.c_str());
    return fail("Could not lock " + path, std::move(error));
  }
  return {};
}

std::unexpected<Error> held_by(const std::string& pid, const std::string& path) {
  return fail("Another vrel_cached" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
              " is running: it holds " + path);
}

}  // namespace

Result<Fd> take_instance_lock(const std::string& path) {
  for (;;) {
    // Non-blocking, so that a FIFO at the path cannot hold the start up.
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockMode));
    if (!file) return fail("Could not lock " + path, Error::last_os_error());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail("Could not lock " + path, Error::last_os_error());

    if (!is_private(status)) {
      // Left by an earlier version (mode 0644) or put there by someone
      // else: other users may have it open and may hold or wait for its
      // lock, so it is never used. Only a live daemon that holds it keeps
      // it, and that one writes its pid into it; a holder that is no live
      // vrel_cached of this user is someone else, and the file is replaced.
      if (S_ISREG(status.st_mode) && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        const std::string pid = holder_pid(file.get());
        if (is_own_daemon(pid)) return held_by(pid, path);
      }
      VELMORA_TRY(replace_with_private_file(path));
      continue;
    }

    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return fail("Could not lock " + path, Error::last_os_error());
      return held_by(holder_pid(file.get()), path);
    }
    // Another daemon may have replaced the file between the open and the
    // lock: the lock counts only on the file that the path names.
    if (!still_names(path, file.get())) continue;

    // A pid left by an earlier holder is replaced; failing to write it only
    // makes a second daemon's report vaguer.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) == 0) {
      [[maybe_unused]] ssize_t written = ::pwrite(file.get(), pid.data(), pid.size(), 0);
    }
    return file;
  }
}

}  // namespace velmora::connection
