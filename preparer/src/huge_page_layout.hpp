// Where each part of a library goes in its copy, so that the loader maps the
// copy's text in 2 MiB pages.
//
//   Placement placement = place_for_huge_pages(image, list_size);
//   for (const auto& move : placement.moves) copy(move.from, move.length, move.to);
//
// Each loaded segment keeps its address and its bytes and gets a file offset
// congruent to that address modulo 2 MiB (and p_align 2 MiB), so that a copy
// mapped at a 2 MiB boundary has its text's whole 2 MiB blocks at 2 MiB
// boundaries of the file; a writable segment never shares a 2 MiB block of
// the file with an executable one. The segment that starts the file (the
// ELF header's) stays at offset 0 and keeps its own alignment where its
// address is not a multiple of 2 MiB. Sections outside the loaded segments
// follow them in their order, then the section headers, then the relocation
// list. The padding between is never written: the copy's holes.
#pragma once

#include <elf.h>

#include <cstdint>
#include <vector>

#include "image.hpp"

namespace velmora::preparer {

inline constexpr std::uint64_t kHugePage = 2 << 20;

struct Placement {
  // The copy's program and section headers.
  std::vector<Elf64_Phdr> segments;
  std::vector<Elf64_Shdr> sections;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  // File bytes carried over from the library: [from, from + length) to `to`.
  struct Move {
    std::uint64_t from, length, to;
  };
  std::vector<Move> moves;
  std::uint64_t reloc_list_offset = 0;
  // The copy's size: the relocation list's end.
  std::uint64_t size = 0;
};

// image.segments may have been changed (a randomized copy's text segment can
// grow); every loaded segment's bytes are taken at its p_offset in the library.
Placement place_for_huge_pages(const Image& image, std::uint64_t reloc_list_size);

}  // namespace velmora::preparer
