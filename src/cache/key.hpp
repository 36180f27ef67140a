// Key: which library file a cached copy was made from, and its version.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velmora::cache {

// st_dev and st_ino of the library file. Text form: "Key { dev: 259, ino: 786 }".
struct Key {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  bool operator==(const Key&) const = default;
};

std::string to_string(const Key& key);

// The library file's last modification time and last change time (st_ctime,
// which no one but the kernel sets: a file written in place whose
// modification time was put back still has a new one); compared only for
// equality.
struct ModTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  // The version of the file that `status` describes.
  static ModTime of(const struct stat& status) {
    return ModTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  }

  bool operator==(const ModTime&) const = default;
};

}  // namespace velmora::cache

template <>
struct std::hash<velmora::cache::Key> {
  std::size_t operator()(const velmora::cache::Key& key) const noexcept;
};
