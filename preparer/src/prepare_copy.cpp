// A first preparer: the library's bytes, unchanged, as a plain copy.
#include "velmora/preparer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::preparer {
namespace {

std::unexpected<Refusal> refuse(std::string reason) {
  return std::unexpected(Refusal{std::move(reason)});
}

std::unexpected<Refusal> refuse_errno(const char* what) {
  return refuse(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::expected<Prepared, Refusal> prepare_copy(int library, int output, const Options& options) {
  if (options.require_random) return refuse("no relocations kept, so its order cannot be randomized");
  struct stat st {};
  if (::fstat(library, &st) != 0) return refuse_errno("cannot read the library");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::vector<char> block(1 << 20);
  std::uint64_t offset = 0;
  while (offset < static_cast<std::uint64_t>(st.st_size)) {
    ssize_t got = ::pread(library, block.data(), block.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse_errno("cannot read the library");
    if (got == 0) return refuse("the library was cut while it was read");
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::pwrite(output, block.data() + done, static_cast<size_t>(got - done),
                             static_cast<off_t>(offset + static_cast<std::uint64_t>(done)));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return refuse_errno("cannot write the copy");
      done += put;
    }
    offset += static_cast<std::uint64_t>(got);
  }
  Prepared prepared;
  prepared.plain_reason = "no relocations kept";
  prepared.size = offset;
  return prepared;
}

std::expected<std::uint64_t, Refusal> symbolize(int, std::uint64_t address) { return address; }

}  // namespace velmora::preparer
