// The preparer: turns a shared library into the copy that the cache hands out.
//
//   velmora::preparer::Options options;            // a fresh seed from getrandom
//   auto copy = velmora::preparer::prepare_copy(library_fd, output_fd, options);
//   if (!copy) report(copy.error().reason);
//   else if (copy->kind == velmora::preparer::CopyKind::Plain) say_why(copy->plain_reason);
//
// A library linked with its relocations kept gets a fresh order of its
// functions; any other library is copied with its code unchanged. Either copy
// is laid out so that the loader maps its text in 2 MiB pages, and carries a
// table of its layout (the relocation list) outside every loaded segment.
// Nothing is written to the output before the whole plan has been proven.
// The system calls it makes: fstat (glibc 2.36 makes it newfstatat with
// AT_EMPTY_PATH), pread64 and pwrite64, ftruncate,
// getrandom (only without Options::seed), and the allocator's (brk, mmap,
// munmap); it opens nothing, so it can run in a process that may do no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::preparer {

struct Options {
  // The layout's seed: the same seed and library give the same bytes. Absent:
  // a fresh one from getrandom.
  std::optional<std::uint64_t> seed;
  // Refuse a library that can only be copied plainly.
  bool require_random = false;
  // Off only in tests: units move without the proof that they may.
  bool prove = true;
};

enum class CopyKind { Randomized, Plain };

struct Prepared {
  CopyKind kind = CopyKind::Plain;
  // Why the copy is plain, one short phrase ("no relocations kept"); empty
  // for a randomized copy.
  std::string plain_reason;
  // Units laid out in a fresh order (randomized copies only), and the bits
  // of that order's choice: log2 of the number of orders drawn among.
  std::size_t units = 0;
  unsigned bits = 0;
  // The units that kept their place (randomized copies only), each with why:
  // "NAME at 0xADDRESS: REASON".
  std::vector<std::string> unmoved;
  // The relocation list's file offset in the copy.
  std::uint64_t reloc_list_offset = 0;
  // The copy's size in bytes.
  std::uint64_t size = 0;
};

// Why nothing was written: one line that names what is wrong with the
// library, for "vrel_client: LIBRARY: REASON".
struct Refusal {
  std::string reason;
};

// Reads the library through `library` (pread only, so its file position is
// never moved) and writes the copy to `output`, an empty regular file or
// memfd, from offset 0 (pwrite and ftruncate; padding is left as holes).
// On a refusal the output may hold a partial copy; the caller discards it.
std::expected<Prepared, Refusal> prepare_copy(int library, int output, const Options& options);

// The library file's ELF virtual address for each ELF virtual address of
// the copy `copy` (a copy that prepare_copy wrote), from its relocation
// list, read once: each a refusal where it lies in the copy's padding; the
// whole a refusal where the copy has no list it can read.
std::expected<std::vector<std::expected<std::uint64_t, Refusal>>, Refusal> symbolize(
    int copy, std::span<const std::uint64_t> addresses);
// The same for one address.
std::expected<std::uint64_t, Refusal> symbolize(int copy, std::uint64_t address);

}  // namespace velmora::preparer
