// The relocation list: the table of a copy's layout that the copy carries
// after everything else, outside every loaded segment.
//
//   std::vector<unsigned char> list = encode_reloc_list(layout);
//   ... written at the copy's reloc_list_offset, the list's last 16 bytes
//   ... the copy's last 16 bytes
//   Outcome<Layout> read = decode_reloc_list(copy_bytes_from_offset);
//
// Format, version 1, little-endian throughout (all fields 8 bytes unless
// said; offsets are from the list's own start):
//   header   "VMRELOC\0", u32 version (1), u32 entry size (24), u64 count,
//            u64 flags (bit 0: randomized), u64 moved_start, u64 moved_end
//   entries  count times: u64 library address, u64 copy address, u64 size,
//            sorted by copy address, never overlapping
//   trailer  u64 the list's file offset, "VMRLEND\0"
// Addresses are ELF virtual addresses (offsets from where the object is
// loaded). An address of the copy inside an entry maps into the library by
// that entry's difference; one in [moved_start, moved_end) but in no entry
// is padding that holds no library code; any other maps to itself. A plain
// copy has no entries and moved_start == moved_end == 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "refusal.hpp"

namespace velmora::preparer {

inline constexpr std::uint32_t kRelocListVersion = 1;
inline constexpr std::uint64_t kRelocListHeaderSize = 48;
inline constexpr std::uint64_t kRelocListEntrySize = 24;
inline constexpr std::uint64_t kRelocListTrailerSize = 16;

struct UnitMove {
  std::uint64_t library_address = 0;
  std::uint64_t copy_address = 0;
  std::uint64_t size = 0;
};

struct Layout {
  bool randomized = false;
  std::uint64_t moved_start = 0, moved_end = 0;
  std::vector<UnitMove> units;  // sorted by copy_address

  // The library's address for a copy's, absent for padding in the moved range.
  std::optional<std::uint64_t> library_address(std::uint64_t copy_address) const;
};

std::uint64_t reloc_list_size(const Layout& layout);
// The list as written at file offset `at`.
std::vector<unsigned char> encode_reloc_list(const Layout& layout, std::uint64_t at);
// Where the list starts, from a copy's last kRelocListTrailerSize bytes.
Outcome<std::uint64_t> decode_reloc_list_trailer(std::span<const unsigned char> trailer, std::uint64_t copy_size);
// The list, from its first byte up to the copy's end.
Outcome<Layout> decode_reloc_list(std::span<const unsigned char> list);

}  // namespace velmora::preparer
