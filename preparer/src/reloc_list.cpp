// The relocation list's encoding, and its reading back with every field checked.
#include "reloc_list.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::preparer {
namespace {

constexpr char kMagic[8] = {'V', 'M', 'R', 'E', 'L', 'O', 'C', '\0'};
constexpr char kEndMagic[8] = {'V', 'M', 'R', 'L', 'E', 'N', 'D', '\0'};

void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes = 8) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t get(std::span<const unsigned char> in, std::size_t at, int bytes = 8) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + i]} << (8 * i);
  return value;
}

}  // namespace

std::optional<std::uint64_t> Layout::library_address(std::uint64_t copy_address) const {
  auto after = std::upper_bound(units.begin(), units.end(), copy_address,
                                [](std::uint64_t a, const UnitMove& u) { return a < u.copy_address; });
  if (after != units.begin()) {
    const UnitMove& unit = *(after - 1);
    if (copy_address - unit.copy_address < unit.size) return copy_address - unit.copy_address + unit.library_address;
  }
  if (copy_address >= moved_start && copy_address < moved_end) return std::nullopt;
  return copy_address;
}

std::uint64_t reloc_list_size(const Layout& layout) {
  return kRelocListHeaderSize + layout.units.size() * kRelocListEntrySize + kRelocListTrailerSize;
}

std::vector<unsigned char> encode_reloc_list(const Layout& layout, std::uint64_t at) {
  std::vector<unsigned char> out;
  out.reserve(reloc_list_size(layout));
  out.insert(out.end(), kMagic, kMagic + 8);
  put(out, kRelocListVersion, 4);
  put(out, kRelocListEntrySize, 4);
  put(out, layout.units.size());
  put(out, layout.randomized ? 1 : 0);
  put(out, layout.moved_start);
  put(out, layout.moved_end);
  for (const UnitMove& unit : layout.units) {
    put(out, unit.library_address);
    put(out, unit.copy_address);
    put(out, unit.size);
  }
  put(out, at);
  out.insert(out.end(), kEndMagic, kEndMagic + 8);
  return out;
}

Outcome<std::uint64_t> decode_reloc_list_trailer(std::span<const unsigned char> trailer, std::uint64_t copy_size) {
  if (trailer.size() != kRelocListTrailerSize || std::memcmp(trailer.data() + 8, kEndMagic, 8) != 0)
    return refuse("not a prepared copy: no relocation list at its end");
  const std::uint64_t at = get(trailer, 0);
  if (at > copy_size || copy_size - at < kRelocListHeaderSize + kRelocListTrailerSize)
    return refuse("the copy's relocation list lies outside it");
  return at;
}

Outcome<Layout> decode_reloc_list(std::span<const unsigned char> list) {
  if (list.size() < kRelocListHeaderSize + kRelocListTrailerSize || std::memcmp(list.data(), kMagic, 8) != 0)
    return refuse("not a prepared copy: its relocation list has no header");
  if (get(list, 8, 4) != kRelocListVersion)
    return refuse("a relocation list of version " + std::to_string(get(list, 8, 4)) + ", not 1");
  if (get(list, 12, 4) != kRelocListEntrySize) return refuse("a relocation list with entries of an unknown size");
  const std::uint64_t count = get(list, 16);
  if (count != (list.size() - kRelocListHeaderSize - kRelocListTrailerSize) / kRelocListEntrySize ||
      (list.size() - kRelocListHeaderSize - kRelocListTrailerSize) % kRelocListEntrySize != 0)
    return refuse("the relocation list's count does not match its length");
  Layout layout;
  layout.randomized = (get(list, 24) & 1) != 0;
  layout.moved_start = get(list, 32);
  layout.moved_end = get(list, 40);
  layout.units.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kRelocListHeaderSize + i * kRelocListEntrySize;
    UnitMove& unit = layout.units[i];
    unit.library_address = get(list, at);
    unit.copy_address = get(list, at + 8);
    unit.size = get(list, at + 16);
    if (unit.size > UINT64_MAX - unit.copy_address || unit.size > UINT64_MAX - unit.library_address)
      return refuse("a relocation list entry runs past the address space");
    if (i > 0 && unit.copy_address < layout.units[i - 1].copy_address + layout.units[i - 1].size)
      return refuse("the relocation list's entries are out of order or overlap");
  }
  return layout;
}

}  // namespace velmora::preparer
