// ListedFile: whether a library file is one that the daemon prepares itself.
//
// Only a file that nobody but root can change is prepared: a regular file
// owned by root, writable by no one else, at least the list's minimum size,
// whose path as the kernel resolves the descriptor matches one of the list's
// globs. A user's own file under a listed directory, or a user's link to a
// listed file from elsewhere, is not listed.
//
//   auto listed = listed_file(fd, list);          // Result<ListedFile>
//   if (listed) queue(listed->key, listed->path);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache/key.hpp"
#include "error.hpp"

namespace velmora::preparation {

struct PrepareList {
  std::vector<std::string> globs;  // absolute path globs
  std::uint64_t min_size = 0;      // KiB

  bool empty() const { return globs.empty(); }
};

// A file as it stood when it was checked; a preparation keeps its copy only
// while the file is still this one.
struct Identity {
  cache::Key key;
  cache::ModTime modified;  // with st_ctim: a change of mode or owner moves it too
  std::uint64_t size = 0;

  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& status);

struct ListedFile {
  Identity identity;
  std::string path;  // as /proc/self/fd resolves the descriptor
};

// Whether `path` matches a glob of the list (fnmatch with FNM_PATHNAME: a
// `*` never crosses a slash).
bool matches(const PrepareList& list, std::string_view path);

// Checks the file behind `library` against the list: "Not a regular file",
// "Not owned by root", "Writable by others than root", "Smaller than
// prepare_min_size", "Not listed: PATH", or the system error of fstat or
// readlink.
Result<ListedFile> listed_file(int library, const PrepareList& list);

}  // namespace velmora::preparation
