#include "connection/service/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

namespace velmora::connection {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kLockMode = 0600;

// The pid that the holder wrote, if the file holds one.
std::string holder_pid(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i) pid += text[i];
  return pid;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What `status` (of the directory's path, not followed) is when it is no
// directory of this user's alone; empty when it is one.
std::string unfit_directory(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "no directory";
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    return "owner uid " + std::to_string(status.st_uid) + ", mode " + octal(status.st_mode);
  return "";
}

std::unexpected<Error> refused(const std::string& path, const std::string& directory, const std::string& what) {
  return fail("Could not lock " + path, Error(directory + " is not a directory of uid " +
                                              std::to_string(::geteuid()) + "'s own (" + what + ")"));
}

std::unexpected<Error> system_error(const std::string& path) {
  return fail("Could not lock " + path, Error::last_os_error());
}

// Whether the symbolic link `name` in `above` can only have been put there
// by root: the link is root's, and so is the directory that holds it, which
// no one else may write to. systemd keeps a preserved runtime directory of a
// service with a dynamic user below /run/private and puts such a link at its
// place; no other user can make or change one there.
bool placed_by_root(int above, const std::string& name) {
  struct stat link {}, parent {};
  return ::fstatat(above, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
         link.st_uid == 0 && ::fstat(above, &parent) == 0 && parent.st_uid == 0 && (parent.st_mode & 022) == 0;
}

// Opens the directory that holds the lock, making it when it is missing;
// follows no symbolic link at its place but one that root put there, and
// refuses a directory (the link's target too) that anyone but this user
// could enter.
Result<Fd> open_own_directory(const std::string& path, const std::string& directory) {
  const auto slash = directory.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  const std::string name = slash == std::string::npos ? directory : directory.substr(slash + 1);
  Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return system_error(path);
  // Made 0700 (the caller cleared the umask); one made by someone else
  // meanwhile is checked below like any other.
  if (::mkdirat(above.get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return system_error(path);
  Fd own(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own && (errno == ELOOP || errno == ENOTDIR) && placed_by_root(above.get(), name))
    own = Fd(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) {
    const int error = errno;
    struct stat status {};
    if (::fstatat(above.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      const std::string what = unfit_directory(status);
      if (!what.empty()) return refused(path, directory, what);
    }
    return fail("Could not lock " + path, Error::from_errno(error));
  }
  // Checked on what was opened, so that nothing can be swapped in between.
  struct stat status {};
  if (::fstat(own.get(), &status) != 0) return system_error(path);
  const std::string what = unfit_directory(status);
  if (!what.empty()) return refused(path, directory, what);
  return own;
}

std::unexpected<Error> held_by(const std::string& pid, const std::string& path) {
  return fail("Another vrel_cached" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
              " is running: it holds " + path);
}

}  // namespace

Result<Fd> take_instance_lock(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
    return fail("Could not lock " + path, Error("the lock's path names no file in a directory"));
  const std::string name = path.substr(slash + 1);
  // The directory and the file are made with their modes as they are: a
  // umask that took the owner's bits would leave a place that no start
  // without CAP_DAC_OVERRIDE could use again. No other thread makes files
  // meanwhile (this runs before the listener starts any).
  struct UmaskCleared {
    mode_t previous = ::umask(0);
    ~UmaskCleared() { ::umask(previous); }
  } cleared;
  Fd directory = VELMORA_TRY(open_own_directory(path, path.substr(0, slash)));

  // Non-blocking, so that even a FIFO there could not hold the start up.
  Fd file(::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                   kLockMode));
  if (!file) return system_error(path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return system_error(path);
  if (!S_ISREG(status.st_mode)) return fail("Could not lock " + path, Error("no regular file"));
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return system_error(path);
    return held_by(holder_pid(file.get()), path);
  }
  // Whatever an earlier holder wrote is replaced; failing to write the pid
  // only makes a second daemon's report vaguer.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.get(), 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(file.get(), pid.data(), pid.size(), 0);
  }
  return file;
}

}  // namespace velmora::connection
