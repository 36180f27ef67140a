#include "preparation/listed_file.hpp"

#include <fnmatch.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace velmora::preparation {

Identity identity_of(const struct stat& status) {
  return Identity{
      .key = cache::Key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
      .modified = cache::ModTime::of(status),
      .size = static_cast<std::uint64_t>(status.st_size)};
}

bool matches(const PrepareList& list, std::string_view path) {
  const std::string text(path);
  for (const auto& glob : list.globs)
    if (::fnmatch(glob.c_str(), text.c_str(), FNM_PATHNAME) == 0) return true;
  return false;
}

Result<ListedFile> listed_file(int library, const PrepareList& list) {
  struct stat status {};
  if (::fstat(library, &status) != 0) return fail_errno();
  if (!S_ISREG(status.st_mode)) return fail("Not a regular file");
  if (status.st_uid != 0) return fail("Not owned by root");
  // Group write counts whatever the group: a group of root's may have
  // members.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("Writable by others than root");
  const std::uint64_t min_bytes = list.min_size > (UINT64_MAX >> 10) ? UINT64_MAX : list.min_size << 10;
  if (static_cast<std::uint64_t>(status.st_size) < min_bytes) return fail("Smaller than prepare_min_size");

  // The path the kernel knows the open file by: where the client found it
  // does not matter, only where it is.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", library);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  if (length < 0) return fail_errno();
  if (static_cast<std::size_t>(length) >= sizeof target) return fail(Error::from_errno(ENAMETOOLONG));
  std::string path(target, static_cast<std::size_t>(length));
  // A file removed since it was opened reads "PATH (deleted)", which no
  // glob of a file that still exists should match.
  if (!path.starts_with('/') || path.ends_with(" (deleted)") || !matches(list, path))
    return fail("Not listed: " + path);
  return ListedFile{.identity = identity_of(status), .path = std::move(path)};
}

}  // namespace velmora::preparation
