// The prove pass: every instruction of the text decoded (Zydis, in its
// minimal mode), and every branch and PC-relative operand accounted for.
//
//   Outcome<Proof> proof = prove(image, text, covered, {.check = true});
//   std::vector<Unit> units = join_units(text.units, proof->joined_after);
//
// An operand whose target lies in another unit and that no kept relocation
// covers joins the units between (they move together); one that leaves the
// moved text uncovered, or bytes that do not decode, or a unit that starts
// inside an instruction, refuse. Every covered operand, and every operand of
// the code that stays (.init, .plt, ...) that points into the moved text, is
// listed for the rewrite, with its instruction's end; so is every data
// address that moved code refers to (a jump table's base, for instance).
// A direct branch into the middle of a decoded instruction refuses too. A
// PC-relative field in data whose two readings (from its own place, from
// the base before it) land in two units joins them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.hpp"
#include "text_units.hpp"

namespace velmora::preparer {

struct CodeField {
  std::uint64_t place = 0;     // the operand's address
  std::uint64_t insn_end = 0;  // its instruction's end, what the CPU adds it to
  std::uint8_t width = 4;      // in bytes: 1, 2 or 4
};

struct DataReference {
  std::uint64_t address = 0;  // outside the moved text, referred to by moved code
};

struct Proof {
  std::vector<bool> joined_after;      // per unit: moves with the next
  std::vector<CodeField> fields;       // by place
  std::vector<DataReference> references;  // by address
};

struct ProofOptions {
  // Off only in tests: no joining and no refusal of uncovered operands.
  bool check = true;
};

// The base a PC-relative field in data at place may be measured from,
// besides its own place: the nearest data address at or before it, in its
// section (from section_start), that moved code refers to. references
// sorted by address.
std::optional<std::uint64_t> table_base(std::span<const DataReference> references, std::uint64_t place,
                                        std::uint64_t section_start);

// covered: the places of the kept relocations in executable sections, sorted.
Outcome<Proof> prove(const Image& image, const Text& text, std::span<const std::uint64_t> covered,
                     const ProofOptions& options);

}  // namespace velmora::preparer
