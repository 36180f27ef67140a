#include "connection/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <string>

namespace velmora::connection {
namespace {

// The pid that the holder wrote, if the file holds one.
std::string holder_pid(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i) pid += text[i];
  return pid;
}

}  // namespace

Result<Fd> take_instance_lock(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file) return fail("Could not lock " + path, Error::last_os_error());
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("Could not lock " + path, Error::last_os_error());
    const std::string pid = holder_pid(file.get());
    return fail("Another vrel_cached" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
                " is running: it holds " + path);
  }
  // A pid left by an earlier holder is replaced; failing to write it only
  // makes a second daemon's report vaguer.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.get(), 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(file.get(), pid.data(), pid.size(), 0);
  }
  return file;
}

}  // namespace velmora::connection
