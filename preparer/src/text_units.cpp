// The units of .text and their new order.
#include "text_units.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace velmora::preparer {
namespace {

constexpr std::uint64_t kUnitAlignment = 16;
constexpr std::string_view kFixedCode[] = {".init", ".fini", ".plt", ".plt.got", ".plt.sec"};

// The first address at or after value that is congruent to start modulo
// alignment (a power of two): a unit placed there keeps every alignment up
// to that of the address it came from.
std::uint64_t congruent_after(std::uint64_t value, std::uint64_t start, std::uint64_t alignment) {
  return value + ((start - value) & (alignment - 1));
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
  // Those of .dynsym too, which should be a part of them: one that is not,
  // or is longer there, would otherwise run across units.
  std::vector<Start> starts;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type != SHT_SYMTAB && image.sections[i].sh_type != SHT_DYNSYM) continue;
    const auto table = image.contents(i);
    const Elf64_Shdr& strings = image.sections[image.sections[i].sh_link];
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
  // The section's alignment is the largest any code in it asked for (a
  // function aligned to 64 bytes, a constant for an aligned load): each
  // unit keeps its address modulo that, for it cannot be told which of its
  // bytes asked.
  const std::uint64_t alignment = std::max<std::uint64_t>(kUnitAlignment, t.sh_addralign);
  std::uint64_t from = text.start;
  std::string_view name = "the start of .text";
  for (std::size_t k = 0; k <= starts.size(); ++k) {
    const std::uint64_t to = k < starts.size() ? starts[k].address : text.end;
    if (k < starts.size() && to % kUnitAlignment != 0) continue;
    if (to > from) {
      text.units.push_back({from, to - from, alignment, name});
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
  if (address < start || address >= end || units.empty()) return units.size();
  const std::uint64_t page = (address - start) >> 12;
  std::size_t k = page < page_first.size() ? page_first[page] : 0;
  while (k + 1 < units.size() && units[k + 1].start <= address) ++k;
  return address >= units[k].start && address - units[k].start < units[k].size ? k : units.size();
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
  order.page_first.assign(((text.end - text.start) >> 12) + 1, 0);
  for (std::size_t page = 0, k = 0; page < order.page_first.size(); ++page) {
    const std::uint64_t at = text.start + (page << 12);
    while (k + 1 < n && units[k + 1].start <= at) ++k;
    order.page_first[page] = static_cast<std::uint32_t>(k);
  }
  Random random{seed};

  // Packs the units in `sequence` from the section's start; false when
  // they run past the limit.
  auto pack = [&](const std::vector<std::size_t>& sequence, std::vector<std::uint64_t>& placed, std::uint64_t& end) {
    std::uint64_t cursor = text.start;
    for (std::size_t k : sequence) {
      cursor = congruent_after(cursor, units[k].start, units[k].alignment);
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

  std::uint64_t most = kUnitAlignment;
  for (const Unit& u : units) most = std::max(most, u.alignment);
  auto log2_factorial = [](std::size_t count) { return std::lgamma(static_cast<double>(count) + 1) / std::log(2.0); };
  // Where units keep alignments above 16 bytes, a shuffled order pads each
  // by half that on average and seldom fits: this draw takes, at each
  // step, a unit at random among those that need the least padding after
  // the cursor (by their address modulo the alignment). bits: log2 of the
  // choices it had.
  auto draw_by_residue = [&](std::vector<std::size_t>& sequence, double& bits) {
    std::map<std::uint64_t, std::vector<std::size_t>> by_residue;
    for (std::size_t k = 0; k < n; ++k) by_residue[units[k].start & (most - 1)].push_back(k);
    std::uint64_t cursor = text.start;
    sequence.clear();
    bits = 0;
    while (!by_residue.empty()) {
      auto it = by_residue.lower_bound(cursor & (most - 1));
      if (it == by_residue.end()) it = by_residue.begin();
      std::vector<std::size_t>& bucket = it->second;
      bits += std::log2(static_cast<double>(bucket.size()));
      std::swap(bucket[random.below(bucket.size())], bucket.back());
      const std::size_t k = bucket.back();
      bucket.pop_back();
      if (bucket.empty()) by_residue.erase(it);
      sequence.push_back(k);
      cursor = congruent_after(cursor, units[k].start, units[k].alignment) + units[k].size;
    }
  };

  // A few draws, keeping the one that leaves fewest units where they were.
  std::vector<std::uint64_t> placed(n), best;
  std::uint64_t end = 0, best_end = 0, shortest = UINT64_MAX;
  std::size_t best_fixed = n + 1;
  bool tail_kept_last = false;
  double best_bits = 0;
  for (int attempt = 0; attempt < 8 && best_fixed > 0; ++attempt) {
    std::vector<std::size_t> sequence(n);
    for (std::size_t k = 0; k < n; ++k) sequence[k] = k;
    for (std::size_t k = n; k > 1; --k) std::swap(sequence[k - 1], sequence[random.below(k)]);
    bool last = false;
    double bits = log2_factorial(n);
    if (!pack(sequence, placed, end)) {
      shortest = std::min(shortest, end);
      // The unit that ends the section is the one whose size is no
      // multiple of the others' alignment: placed last, the rest fit where
      // they were.
      sequence.erase(std::find(sequence.begin(), sequence.end(), n - 1));
      sequence.push_back(n - 1);
      last = true;
      bits = log2_factorial(n - 1);
      if (!pack(sequence, placed, end)) {
        shortest = std::min(shortest, end);
        if (most == kUnitAlignment) break;
        last = false;
        draw_by_residue(sequence, bits);
        if (!pack(sequence, placed, end)) {
          shortest = std::min(shortest, end);
          continue;
        }
      }
    }
    const std::size_t fixed = fixed_count(placed);
    if (fixed < best_fixed) {
      best_fixed = fixed;
      best = placed;
      best_end = end;
      tail_kept_last = last;
      best_bits = bits;
    }
  }
  if (best.empty())
    return refuse("its functions do not fit in .text once each is aligned (" + hex(shortest - text.limit) +
                  " bytes too many)" +
                  (most > kUnitAlignment ? ": code in .text asks for " + std::to_string(most) +
                                               "-byte alignment, more than a fresh order keeps"
                                         : ""));
  order.placed = best;
  order.new_end = best_end;
  for (std::size_t k = 0; k < n; ++k) {
    if (order.placed[k] != units[k].start) continue;
    const bool tail = k == n - 1 && tail_kept_last;
    order.unmoved.push_back(std::string(units[k].name) + " at " + hex(units[k].start) +
                            (tail ? ": kept last so that the aligned units fit, where it was"
                                  : ": its place in the new order is its old one"));
  }
  // log2 of the orders drawn among: n!, (n - 1)! with the last unit kept
  // last, or the choices of the draw by residue.
  order.bits = n > 1 ? static_cast<unsigned>(best_bits) : 0;
  return order;
}

}  // namespace velmora::preparer
