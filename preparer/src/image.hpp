// The read pass: a library file's bytes as plain tables of its ELF headers.
//
//   Outcome<Image> image = read_image(bytes);   // bytes outlive the image
//   for (std::size_t i : image->loads) use(image->segments[i]);
//
// Everything a later pass relies on is checked here, once: the header is an
// x86-64 shared object's; program and section headers lie inside the file;
// each loaded segment lies inside the file, in address order, its offset
// congruent to its address; no two loaded segments share file bytes; every
// other segment and every allocated section with contents lies inside one
// loaded segment; symbol tables and relocation tables are well formed, name
// only what exists and point inside what they claim. A refusal names the
// first thing found wrong.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "refusal.hpp"

namespace velmora::preparer {

struct Image {
  std::span<const unsigned char> bytes;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;
  std::vector<Elf64_Shdr> sections;
  // The indexes (into segments) of the PT_LOAD segments, in address order.
  std::vector<std::size_t> loads;

  // The PT_LOAD (an index into loads) whose file bytes hold
  // [offset, offset + length); a range of length 0 may sit at a segment's end.
  std::optional<std::size_t> load_holding(std::uint64_t offset, std::uint64_t length) const;
  // A section's name, empty when it has none.
  std::string_view section_name(std::size_t index) const;
  // A section's contents (empty for SHT_NOBITS).
  std::span<const unsigned char> contents(std::size_t index) const;
  // The section that a kept (link-time, non-loaded) relocation table
  // applies to; absent for any other section.
  std::optional<std::size_t> kept_target(std::size_t index) const;
  // The places of the kept relocations of the sections for which
  // wanted(index) holds, sorted.
  std::vector<std::uint64_t> kept_places(const std::function<bool(std::size_t)>& wanted) const;
};

Outcome<Image> read_image(std::span<const unsigned char> bytes);

}  // namespace velmora::preparer
