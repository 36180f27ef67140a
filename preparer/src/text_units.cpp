// The units of .text and their new order.
#include "text_units.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::preparer {
namespace {

constexpr std::uint64_t kUnitAlignment = 16;
constexpr std::string_view kFixedCode[] = {".init", ".fini", ".plt", ".plt.got", ".plt.sec"};

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// splitmix64: a small generator whose sequence is fixed by its seed alone,
// whatever the standard library's distributions do.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), without the bias of a plain modulo.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value;
    do value = next();
    while (value >= limit);
    return value % bound;
  }
};

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

Outcome<std::expected<Text, NotRandom>> find_text(const Image& image) {
  using Result = std::expected<Text, NotRandom>;
  Text text;
  bool found = false, symbols = false;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const Elf64_Shdr& s = image.sections[i];
    if (s.sh_type == SHT_SYMTAB) {
      text.symbols = i;
      symbols = true;
    }
    if (!(s.sh_flags & SHF_EXECINSTR) || !(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
    const std::string_view name = image.section_name(i);
    if (name == ".text" && s.sh_type == SHT_PROGBITS) {
      text.section = i;
      found = true;
    } else if (std::find(std::begin(kFixedCode), std::end(kFixedCode), name) != std::end(kFixedCode)) {
      text.fixed_code.emplace_back(s.sh_addr, s.sh_addr + s.sh_size);
    } else {
      return refuse("an executable section it does not know (" + std::string(name.empty() ? "unnamed" : name) + ")");
    }
  }
  if (!found) return Result(std::unexpect, NotRandom{"no .text section"});
  if (!symbols) return Result(std::unexpect, NotRandom{"no symbol table"});
  const Elf64_Shdr& t = image.sections[text.section];
  text.start = t.sh_addr;
  text.end = t.sh_addr + t.sh_size;
  // Units may reach as far as the next section in the segment, or its end.
  auto load = image.load_holding(t.sh_offset, t.sh_size);
  const Elf64_Phdr& segment = image.segments[image.loads[*load]];
  text.limit = segment.p_vaddr + segment.p_filesz;
  for (const Elf64_Shdr& s : image.sections)
    if ((s.sh_flags & SHF_ALLOC) && s.sh_addr >= text.end && s.sh_addr < text.limit) text.limit = s.sh_addr;

  // The function symbols of .text: their addresses cut it into units.
  struct Start {
    std::uint64_t address, end;
    std::string_view name;
    bool global;
  };
  std::vector<Start> starts;
  const auto table = image.contents(text.symbols);
  const Elf64_Shdr& strings = image.sections[image.sections[text.symbols].sh_link];
  for (std::size_t n = 0; n < table.size() / sizeof(Elf64_Sym); ++n) {
    Elf64_Sym sym;
    std::memcpy(&sym, table.data() + n * sizeof sym, sizeof sym);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if (sym.st_shndx != text.section || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
    if (sym.st_value >= text.end) continue;
    const char* name = reinterpret_cast<const char*>(image.bytes.data() + strings.sh_offset + sym.st_name);
    starts.push_back({sym.st_value, sym.st_value + sym.st_size,
                      std::string_view(name, strnlen(name, strings.sh_size - sym.st_name)),
                      ELF64_ST_BIND(sym.st_info) != STB_LOCAL});
  }
  if (starts.empty()) return Result(std::unexpect, NotRandom{"no functions in its symbol table"});
  std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) {
    return a.address != b.address ? a.address < b.address : a.global > b.global;
  });
  // A function that runs into the next one's start cannot be told apart
  // from it.
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    for (std::size_t j = k + 1; j < starts.size() && starts[j].address < starts[k].end; ++j)
      if (starts[j].address > starts[k].address)
        return refuse("overlapping symbols (" + std::string(starts[k].name) + " holds the start of " +
                      std::string(starts[j].name) + ")");
  }
  // A unit starts at a function aligned to 16 bytes; one less aligned (a
  // cold part, hand-written code) stays with the unit before it, so that
  // every unit but the last is a multiple of 16 bytes long and the units
  // fill .text in any order as they filled it before.
  if (text.start % kUnitAlignment != 0) return Result(std::unexpect, NotRandom{".text is not aligned to 16 bytes"});
  std::uint64_t from = text.start;
  std::string_view name = "the start of .text";
  for (std::size_t k = 0; k <= starts.size(); ++k) {
    const std::uint64_t to = k < starts.size() ? starts[k].address : text.end;
    if (k < starts.size() && to % kUnitAlignment != 0) continue;
    if (to > from) {
      text.units.push_back({from, to - from, kUnitAlignment, name});
      from = to;
    }
    if (k < starts.size() && starts[k].address == from) name = starts[k].name;
    while (k + 1 < starts.size() && starts[k + 1].address == starts[k].address) ++k;
  }
  return Result(std::move(text));
}

std::vector<Unit> join_units(std::span<const Unit> units, const std::vector<bool>& joined_after) {
  std::vector<Unit> joined;
  for (std::size_t k = 0; k < units.size(); ++k) {
    if (k > 0 && joined_after[k - 1]) joined.back().size = units[k].start + units[k].size - joined.back().start;
    else joined.push_back(units[k]);
  }
  return joined;
}

std::size_t Order::unit_of(std::uint64_t address) const {
  auto after = std::upper_bound(units.begin(), units.end(), address,
                                [](std::uint64_t a, const Unit& u) { return a < u.start; });
  if (after == units.begin()) return units.size();
  const std::size_t k = static_cast<std::size_t>(after - units.begin()) - 1;
  return address - units[k].start < units[k].size ? k : units.size();
}

std::uint64_t Order::map(std::uint64_t address) const {
  if (address == end) return new_end;
  const std::size_t k = unit_of(address);
  if (k == units.size()) return address;
  return address - units[k].start + placed[k];
}

Outcome<Order> order_units(std::span<const Unit> units, const Text& text, std::uint64_t seed) {
  Order order;
  order.start = text.start;
  order.end = text.end;
  order.units.assign(units.begin(), units.end());
  const std::size_t n = units.size();
  Random random{seed};

  // Packs the units in `sequence` from the section's start; false when
  // they run past the limit.
  auto pack = [&](const std::vector<std::size_t>& sequence, std::vector<std::uint64_t>& placed, std::uint64_t& end) {
    std::uint64_t cursor = text.start;
    for (std::size_t k : sequence) {
      cursor = align_up(cursor, units[k].alignment);
      placed[k] = cursor;
      cursor += units[k].size;
    }
    end = cursor;
    return cursor <= text.limit;
  };
  auto fixed_count = [&](const std::vector<std::uint64_t>& placed) {
    std::size_t fixed = 0;
    for (std::size_t k = 0; k < n; ++k) fixed += placed[k] == units[k].start;
    return fixed;
  };

  // A few draws, keeping the one that leaves fewest units where they were.
  std::vector<std::uint64_t> placed(n), best;
  std::uint64_t end = 0, best_end = 0;
  std::size_t best_fixed = n + 1;
  bool tail_kept_last = false;
  for (int attempt = 0; attempt < 8 && best_fixed > 0; ++attempt) {
    std::vector<std::size_t> sequence(n);
    for (std::size_t k = 0; k < n; ++k) sequence[k] = k;
    for (std::size_t k = n; k > 1; --k) std::swap(sequence[k - 1], sequence[random.below(k)]);
    bool last = false;
    if (!pack(sequence, placed, end)) {
      // The unit that ends the section is the one whose size is no
      // multiple of the others' alignment: placed last, the rest fit where
      // they were.
      sequence.erase(std::find(sequence.begin(), sequence.end(), n - 1));
      sequence.push_back(n - 1);
      if (!pack(sequence, placed, end))
        return refuse("its functions do not fit in .text once each is aligned (" + hex(end - text.limit) +
                      " bytes too many)");
      last = true;
    }
    const std::size_t fixed = fixed_count(placed);
    if (fixed < best_fixed) {
      best_fixed = fixed;
      best = placed;
      best_end = end;
      tail_kept_last = last;
    }
  }
  order.placed = best;
  order.new_end = best_end;
  for (std::size_t k = 0; k < n; ++k) {
    if (order.placed[k] != units[k].start) continue;
    const bool tail = k == n - 1 && tail_kept_last;
    order.unmoved.push_back(std::string(units[k].name) + " at " + hex(units[k].start) +
                            (tail ? ": kept last so that the aligned units fit, where it was"
                                  : ": its place in the new order is its old one"));
  }
  order.bits = n > 1 ? static_cast<unsigned>(std::lgamma(static_cast<double>(n) + 1) / std::log(2.0)) : 0;
  return order;
}

}  // namespace velmora::preparer
