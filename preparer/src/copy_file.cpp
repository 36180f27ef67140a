// pread and pwrite, whole, with the reasons a refusal gives.
#include "copy_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::preparer {
namespace {

std::unexpected<Refusal> refuse_errno(const char* what) { return refuse(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Outcome<std::vector<unsigned char>> read_library(int library) {
  struct stat st {};
  if (::fstat(library, &st) != 0) return refuse_errno("cannot read the library");
  if (S_ISDIR(st.st_mode)) return refuse("a directory, not a library file");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  auto bytes = read_part(library, 0, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return bytes;
  // Still growing: a file in the middle of being written is no library yet.
  unsigned char more;
  ssize_t got;
  do got = ::pread(library, &more, 1, st.st_size);
  while (got < 0 && errno == EINTR);
  if (got != 0) return refuse("the library changed while it was read");
  return bytes;
}

Outcome<std::vector<unsigned char>> read_part(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<unsigned char> bytes(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse_errno("cannot read the file");
    if (got == 0) return refuse("the file was cut while it was read");
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

Outcome<void> check_output(int output) {
  struct stat st {};
  if (::fstat(output, &st) != 0) return refuse_errno("cannot use the output");
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return refuse("the output is not an empty regular file");
  return {};
}

Outcome<void> write_copy(int output, std::uint64_t size, std::span<const Piece> pieces) {
  if (::ftruncate(output, static_cast<off_t>(size)) != 0) return refuse_errno("cannot size the copy");
  for (const Piece& piece : pieces) {
    std::uint64_t done = 0;
    while (done < piece.bytes.size()) {
      ssize_t put = ::pwrite(output, piece.bytes.data() + done, piece.bytes.size() - done,
                             static_cast<off_t>(piece.offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return refuse_errno("cannot write the copy");
      done += static_cast<std::uint64_t>(put);
    }
  }
  return {};
}

}  // namespace velmora::preparer
