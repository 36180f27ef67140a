// The preparer's own file I/O: a library read whole, a copy written in pieces.
//
//   Outcome<std::vector<unsigned char>> bytes = read_library(fd);
//   Outcome<void> done = write_copy(output, size, pieces);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "refusal.hpp"

namespace velmora::preparer {

// A regular file's bytes, read with pread from offset 0 (its file position is
// never moved). Refuses anything but a regular file.
Outcome<std::vector<unsigned char>> read_library(int library);

// Bytes at `offset` of the copy, read whole.
Outcome<std::vector<unsigned char>> read_part(int fd, std::uint64_t offset, std::uint64_t length);

struct Piece {
  std::uint64_t offset;
  std::span<const unsigned char> bytes;
};

// Refuses an output that is not an empty regular file (or memfd).
Outcome<void> check_output(int output);

// Sizes `output` to `size` and writes each piece in turn (a later piece
// overwrites an earlier one where they meet); nothing else is written, so
// whatever no piece covers stays a hole.
Outcome<void> write_copy(int output, std::uint64_t size, std::span<const Piece> pieces);

}  // namespace velmora::preparer
