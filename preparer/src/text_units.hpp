// The plan pass: the units of a library's text, and their new order.
//
//   Outcome<Text> text = find_text(image);          // .text, its units, the code that stays
//   ... prove(image, *text, ...) joins units that must move together
//   Order order = order_units(join_units(text->units, joined), text->region, seed);
//   std::uint64_t now = order.map(address);         // a library address's place in the copy
//
// A unit is what may move alone: the text from one function symbol's
// address aligned to 16 bytes to the next one's (its padding included; a
// function less aligned belongs to the unit before it), the first from the
// section's start. The executable sections that the linker makes (.init,
// .fini, .plt, .plt.got, .plt.sec) stay where they are; any other but .text
// is refused. The new order is a permutation from the seed, packed from the
// section's start, each unit at the first address congruent to its old one
// modulo its alignment: .text's own (the largest any code in it asked for),
// at least 16 bytes.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image.hpp"

namespace velmora::preparer {

struct Unit {
  std::uint64_t start = 0;  // the library's address
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;  // placed congruent to start modulo this
  std::string_view name;  // the first function's name there, for reports
};

struct Text {
  std::size_t section = 0;  // .text's index
  std::size_t symbols = 0;  // .symtab's index
  // The moved range: .text, [start, end); units may reach up to limit (the
  // next section in its segment, or the segment's end).
  std::uint64_t start = 0, end = 0, limit = 0;
  std::vector<Unit> units;  // in address order, covering [start, end)
  // The executable sections that stay, as address ranges.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fixed_code;
};

// Why a library cannot be randomized although nothing is wrong with it, or
// a refusal (something it cannot prove).
struct NotRandom {
  std::string reason;
};
// Absent text with a reason: a plain copy. A refusal: not copied at all.
Outcome<std::expected<Text, NotRandom>> find_text(const Image& image);

// The units after joining unit k with k + 1 wherever joined_after[k].
std::vector<Unit> join_units(std::span<const Unit> units, const std::vector<bool>& joined_after);

struct Order {
  std::uint64_t start = 0, end = 0;  // the library's moved range
  std::uint64_t new_end = 0;         // where the copy's units end
  std::vector<Unit> units;           // in library order
  std::vector<std::uint64_t> placed; // units[i]'s address in the copy
  // The units that kept their address, with why.
  std::vector<std::string> unmoved;
  unsigned bits = 0;  // log2 of the number of orders the seed chooses among
  // For each 4 KiB of the library's moved range, the first unit in it: a
  // look-up walks from there, not through every unit.
  std::vector<std::uint32_t> page_first;

  // The copy's address for a library address: moved with its unit inside
  // the range (end itself maps to new_end), unchanged outside it.
  std::uint64_t map(std::uint64_t address) const;
  // The index of the unit holding address, or units.size().
  std::size_t unit_of(std::uint64_t address) const;
};

// A fresh order of the units from the seed. Refuses when the units, each at
// its alignment, do not fit below limit even with the last one kept last.
Outcome<Order> order_units(std::span<const Unit> units, const Text& text, std::uint64_t seed);

}  // namespace velmora::preparer
