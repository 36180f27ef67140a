// The copy's file layout for 2 MiB pages.
#include "huge_page_layout.hpp"

#include <algorithm>
#include <numeric>

namespace velmora::preparer {
namespace {

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The smallest offset at or after `from` congruent to `address` mod 2 MiB.
std::uint64_t congruent_after(std::uint64_t from, std::uint64_t address) {
  const std::uint64_t want = address % kHugePage;
  const std::uint64_t base = from - from % kHugePage + want;
  return base >= from ? base : base + kHugePage;
}

struct Blocks {
  std::uint64_t first, last;  // the 2 MiB blocks of the file a segment's bytes touch
  bool meets(const Blocks& other) const { return first <= other.last && other.first <= last; }
};

Blocks blocks_of(std::uint64_t offset, std::uint64_t length) {
  return {offset / kHugePage, (offset + std::max<std::uint64_t>(length, 1) - 1) / kHugePage};
}

}  // namespace

Placement place_for_huge_pages(const Image& image, std::uint64_t reloc_list_size) {
  Placement placement;
  placement.segments = image.segments;
  placement.sections = image.sections;
  std::vector<std::uint64_t> load_offset(image.loads.size());

  // The loaded segments, in address order, each after the one before.
  std::uint64_t cursor = sizeof(Elf64_Ehdr);
  std::vector<Blocks> text, written;
  for (std::size_t k = 0; k < image.loads.size(); ++k) {
    const Elf64_Phdr& from = image.segments[image.loads[k]];
    Elf64_Phdr& to = placement.segments[image.loads[k]];
    std::uint64_t offset;
    if (from.p_offset == 0 && from.p_filesz > 0) {
      offset = 0;
      if (from.p_vaddr % kHugePage == 0) to.p_align = kHugePage;
    } else {
      offset = congruent_after(cursor, from.p_vaddr);
      auto& others = (from.p_flags & PF_W) ? text : written;
      const bool kept_apart = (from.p_flags & PF_W) || (from.p_flags & PF_X);
      while (kept_apart && std::any_of(others.begin(), others.end(), [&](const Blocks& b) {
               return b.meets(blocks_of(offset, from.p_filesz));
             }))
        offset += kHugePage;
      // 2 MiB, whatever the library's linker assumed of the page size (a
      // -z max-page-size above 2 MiB asks for nothing more of the code,
      // whose sections are aligned to 2 MiB at most): the offset is
      // congruent to the address modulo 2 MiB, not more.
      to.p_align = kHugePage;
    }
    if (from.p_flags & PF_X) text.push_back(blocks_of(offset, from.p_filesz));
    if (from.p_flags & PF_W) written.push_back(blocks_of(offset, from.p_filesz));
    to.p_offset = offset;
    load_offset[k] = offset;
    if (from.p_filesz > 0) placement.moves.push_back({from.p_offset, from.p_filesz, offset});
    cursor = std::max(cursor, offset + from.p_filesz);
  }

  // An offset inside a loaded segment moves with it.
  auto moved = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::uint64_t> {
    auto k = image.load_holding(offset, length);
    if (!k) return std::nullopt;
    return offset - image.segments[image.loads[*k]].p_offset + load_offset[*k];
  };
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Elf64_Phdr& from = image.segments[i];
    if (from.p_type == PT_LOAD) continue;
    if (auto offset = moved(from.p_offset, from.p_filesz)) placement.segments[i].p_offset = *offset;
  }
  if (auto offset = moved(image.header.e_phoff, image.segments.size() * sizeof(Elf64_Phdr))) {
    placement.phoff = *offset;
  } else {
    placement.phoff = align_up(cursor, 8);
    cursor = placement.phoff + image.segments.size() * sizeof(Elf64_Phdr);
  }

  // Sections outside the loaded segments, in their order in the file.
  std::vector<std::size_t> order(image.sections.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto x = image.sections[a].sh_offset, y = image.sections[b].sh_offset;
    return x != y ? x < y : a < b;
  });
  for (std::size_t i : order) {
    const Elf64_Shdr& from = image.sections[i];
    Elf64_Shdr& to = placement.sections[i];
    const std::uint64_t length = from.sh_type == SHT_NOBITS ? 0 : from.sh_size;
    if (i == 0) continue;
    if (auto offset = moved(from.sh_offset, length)) {
      to.sh_offset = *offset;
    } else if (length == 0) {
      to.sh_offset = from.sh_type == SHT_NOBITS ? cursor : 0;
    } else {
      to.sh_offset = align_up(cursor, std::max<std::uint64_t>(from.sh_addralign, 1));
      placement.moves.push_back({from.sh_offset, length, to.sh_offset});
      cursor = to.sh_offset + length;
    }
  }
  if (!image.sections.empty()) {
    placement.shoff = align_up(cursor, 8);
    cursor = placement.shoff + image.sections.size() * sizeof(Elf64_Shdr);
  }
  placement.reloc_list_offset = align_up(cursor, 8);
  placement.size = placement.reloc_list_offset + reloc_list_size;
  return placement;
}

}  // namespace velmora::preparer
