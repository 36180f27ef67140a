#include "finished_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velmora::tool {
namespace {

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string failure(const std::string& path, int code) { return path + ": " + std::strerror(code); }

// A copy is a library: readable by all, as the linker's output is, less
// what the umask takes away.
constexpr mode_t kMode = 0644;

}  // namespace

std::expected<FinishedFile, std::string> FinishedFile::create(const std::string& path) {
  if (path.empty() || path.back() == '/') return std::unexpected(failure(path, EISDIR));
  const std::string directory = directory_of(path);
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kMode);
  if (fd >= 0) return FinishedFile(fd, path, {});
  // EISDIR and EOPNOTSUPP: a kernel or a file system without O_TMPFILE.
  if (errno != EISDIR && errno != EOPNOTSUPP) return std::unexpected(failure(path, errno));
  auto slash = path.rfind('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                          path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(path, errno));
  mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, kMode & ~mask);
  return FinishedFile(fd, path, std::move(temporary));
}

FinishedFile::FinishedFile(FinishedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      placed_(std::exchange(other.placed_, true)) {}

FinishedFile::~FinishedFile() {
  if (!placed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FinishedFile::put_in_place() {
  if (temporary_.empty()) {
    // An unnamed file gets a hidden name of its own first (linkat fails
    // where a file of that name exists), and is then renamed over the path.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    auto slash = path_.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = path_.substr(slash == std::string::npos ? 0 : slash + 1);
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = prefix + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt == 100) return std::unexpected(failure(path_, errno));
    }
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return std::unexpected(failure(path_, errno));
  placed_ = true;
  return {};
}

}  // namespace velmora::tool
