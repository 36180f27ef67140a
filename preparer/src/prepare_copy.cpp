// prepare_copy: read, plan, write; and symbolize, which reads a copy's list.
#include "velmora/preparer.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_file.hpp"
#include "huge_page_layout.hpp"
#include "image.hpp"
#include "proof.hpp"
#include "reloc_list.hpp"
#include "rewrite.hpp"
#include "text_units.hpp"

namespace velmora::preparer {
namespace {

// Whether the link kept a relocation table for an executable section.
bool keeps_relocations(const Image& image) {
  for (std::size_t i = 0; i < image.sections.size(); ++i)
    if (auto target = image.kept_target(i); target && (image.sections[*target].sh_flags & SHF_EXECINSTR)) return true;
  return false;
}

template <typename T>
std::span<const unsigned char> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(T)};
}

Outcome<std::uint64_t> fresh_seed() {
  std::uint64_t seed = 0;
  unsigned char* at = reinterpret_cast<unsigned char*>(&seed);
  std::size_t done = 0;
  while (done < sizeof seed) {
    ssize_t got = ::getrandom(at + done, sizeof seed - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(std::string("no random seed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(got);
  }
  return seed;
}

// The sections a randomized copy leaves out (kept as empty headers): the
// debugging sections and the link's relocations describe the library's
// addresses, not the copy's, and would mislead a debugger; the library's
// own debugging data is read through the relocation list instead.
bool left_out_of_randomized(const Image& image, std::size_t i) {
  const Elf64_Shdr& s = image.sections[i];
  if (s.sh_flags & SHF_ALLOC) return false;
  // By name only sections of contents, never a table that others name.
  const std::string_view name = image.section_name(i);
  return (s.sh_type == SHT_PROGBITS && (name.starts_with(".debug") || name.starts_with(".zdebug") || name == ".gnu_debuglink")) ||
         image.kept_target(i).has_value();
}

struct Randomized {
  std::size_t section;  // .text's
  Order order;
};

// Plans, proves and rewrites a fresh order; absent with the reason where the
// library can only be copied plainly.
Outcome<std::expected<Randomized, NotRandom>> randomize(const Image& image, const Options& options,
                                                        std::span<unsigned char> file) {
  using Result = std::expected<Randomized, NotRandom>;
  if (!keeps_relocations(image)) return Result(std::unexpect, NotRandom{"no relocations kept"});
  auto text = find_text(image);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Result(std::unexpect, text->error());
  const Text& found = **text;
  const std::vector<std::uint64_t> covered =
      image.kept_places([&](std::size_t i) { return (image.sections[i].sh_flags & SHF_EXECINSTR) != 0; });
  auto proof = prove(image, found, covered, ProofOptions{.check = options.prove});
  if (!proof) return std::unexpected(proof.error());
  const std::vector<Unit> units = join_units(found.units, proof->joined_after);
  if (units.size() == 1) return Result(std::unexpect, NotRandom{"its text is one unit, which no order changes"});
  std::uint64_t seed = 0;
  if (options.seed) {
    seed = *options.seed;
  } else {
    auto fresh = fresh_seed();
    if (!fresh) return std::unexpected(fresh.error());
    seed = *fresh;
  }
  auto order = order_units(units, found, seed);
  if (!order) return std::unexpected(order.error());
  if (auto ok = rewrite_references(image, found, *order, *proof, file); !ok) return std::unexpected(ok.error());
  return Result(Randomized{found.section, std::move(*order)});
}

// The copy's text: each unit's bytes (rewritten in place in the library's
// bytes) at its place in the order, and int3 in what no unit fills, up to
// the end of the moved range. `from` and `to` are .text's offsets in the
// library and in the copy; `int3` holds the bytes the gaps are written from.
void place_units(const Order& order, std::span<const unsigned char> bytes, std::uint64_t from, std::uint64_t to,
                 std::vector<unsigned char>& int3, std::vector<Piece>& pieces) {
  std::vector<std::size_t> by_place(order.units.size());
  for (std::size_t k = 0; k < by_place.size(); ++k) by_place[k] = k;
  std::sort(by_place.begin(), by_place.end(), [&](std::size_t a, std::size_t b) { return order.placed[a] < order.placed[b]; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // from the text's start, and length
  std::uint64_t cursor = 0;
  for (std::size_t k : by_place) {
    const std::uint64_t at = order.placed[k] - order.start;
    if (at > cursor) gaps.emplace_back(cursor, at - cursor);
    const Unit& unit = order.units[k];
    pieces.push_back({to + at, bytes.subspan(from + (unit.start - order.start), unit.size)});
    cursor = at + unit.size;
  }
  const std::uint64_t length = std::max(order.end, order.new_end) - order.start;
  if (cursor < length) gaps.emplace_back(cursor, length - cursor);
  std::uint64_t widest = 0;
  for (const auto& gap : gaps) widest = std::max(widest, gap.second);
  int3.assign(widest, 0xcc);
  for (const auto& [at, gap] : gaps) pieces.push_back({to + at, std::span<const unsigned char>(int3).first(gap)});
}

}  // namespace

std::expected<Prepared, Refusal> prepare_copy(int library, int output, const Options& options) {
  // First, the whole library into tables, checked.
  auto bytes = read_library(library);
  if (!bytes) return std::unexpected(bytes.error());
  auto image = read_image(*bytes);
  if (!image) return std::unexpected(image.error());
  if (auto ok = check_output(output); !ok) return std::unexpected(ok.error());

  // Then a fresh order, proven and rewritten, where the library allows one.
  auto randomized = randomize(*image, options, *bytes);
  if (!randomized) return std::unexpected(randomized.error());
  Prepared prepared;
  Layout layout;
  if (!*randomized) {
    prepared.kind = CopyKind::Plain;
    prepared.plain_reason = randomized->error().reason;
    if (options.require_random)
      return refuse(prepared.plain_reason == "no relocations kept" ? "no relocations kept, so its order cannot be randomized"
                                                                   : prepared.plain_reason + ", so its order cannot be randomized");
  } else {
    // .text grows where the units, placed, end after it; and the sections
    // that change with a fresh order.
    const Order& order = (*randomized)->order;
    Elf64_Shdr& t = image->sections[(*randomized)->section];
    t.sh_size = std::max(t.sh_size, std::max(order.end, order.new_end) - order.start);
    for (std::size_t i = 0; i < image->sections.size(); ++i) {
      if (!left_out_of_randomized(*image, i)) continue;
      image->sections[i].sh_type = SHT_NOBITS;
      image->sections[i].sh_size = 0;
    }
    prepared.kind = CopyKind::Randomized;
    prepared.units = order.units.size();
    prepared.bits = order.bits;
    prepared.unmoved = order.unmoved;
    layout.randomized = true;
    layout.moved_start = order.start;
    layout.moved_end = std::max(order.end, order.new_end);
    for (std::size_t k = 0; k < order.units.size(); ++k)
      layout.units.push_back({order.units[k].start, order.placed[k], order.units[k].size});
    std::sort(layout.units.begin(), layout.units.end(),
              [](const UnitMove& a, const UnitMove& b) { return a.copy_address < b.copy_address; });
  }

  // Then where everything goes, and the headers that say so.
  const Placement placement = place_for_huge_pages(*image, reloc_list_size(layout));
  Elf64_Ehdr header = image->header;
  header.e_phoff = placement.phoff;
  header.e_shoff = image->sections.empty() ? 0 : placement.shoff;
  const std::vector<unsigned char> list = encode_reloc_list(layout, placement.reloc_list_offset);

  // Last, the copy: the library's bytes where they now go, the units over
  // them where their order placed them, then the headers, then the list.
  std::vector<Piece> pieces;
  for (const Placement::Move& move : placement.moves)
    pieces.push_back({move.to, std::span(*bytes).subspan(move.from, move.length)});
  std::vector<unsigned char> int3;
  if (*randomized) {
    const std::size_t text = (*randomized)->section;
    place_units((*randomized)->order, *bytes, image->sections[text].sh_offset, placement.sections[text].sh_offset, int3,
                pieces);
  }
  pieces.push_back({0, {reinterpret_cast<const unsigned char*>(&header), sizeof header}});
  pieces.push_back({placement.phoff, bytes_of(placement.segments)});
  if (!image->sections.empty()) pieces.push_back({placement.shoff, bytes_of(placement.sections)});
  pieces.push_back({placement.reloc_list_offset, list});
  if (auto ok = write_copy(output, placement.size, pieces); !ok) return std::unexpected(ok.error());
  prepared.reloc_list_offset = placement.reloc_list_offset;
  prepared.size = placement.size;
  return prepared;
}

std::expected<std::vector<std::expected<std::uint64_t, Refusal>>, Refusal> symbolize(
    int copy, std::span<const std::uint64_t> addresses) {
  struct stat st {};
  if (::fstat(copy, &st) != 0) return refuse(std::string("cannot read the copy: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kRelocListTrailerSize) return refuse("not a prepared copy: no relocation list at its end");
  auto trailer = read_part(copy, size - kRelocListTrailerSize, kRelocListTrailerSize);
  if (!trailer) return std::unexpected(trailer.error());
  auto at = decode_reloc_list_trailer(*trailer, size);
  if (!at) return std::unexpected(at.error());
  auto list = read_part(copy, *at, size - *at);
  if (!list) return std::unexpected(list.error());
  auto layout = decode_reloc_list(*list);
  if (!layout) return std::unexpected(layout.error());
  std::vector<std::expected<std::uint64_t, Refusal>> found;
  found.reserve(addresses.size());
  for (std::uint64_t address : addresses) {
    if (auto at = layout->library_address(address)) found.emplace_back(*at);
    else found.push_back(refuse(hex(address) + " lies in the copy's padding, which holds no code of the library"));
  }
  return found;
}

std::expected<std::uint64_t, Refusal> symbolize(int copy, std::uint64_t address) {
  auto found = symbolize(copy, std::span(&address, 1));
  if (!found) return std::unexpected(found.error());
  return std::move(found->front());
}

}  // namespace velmora::preparer
