// The rewrite pass: the moved text's new bytes and every field elsewhere
// that names a moved address, computed from the library's bytes alone.
//
//   Outcome<Rewrite> rewrite = rewrite_references(image, text, order, proof);
//   apply: rewrite->text at .text's offset, each edit at its file offset
//
// What is rewritten: the operands the proof listed; the fields of the kept
// relocations of every allocated section (read for what they point at:
// PC-relative ones against a jump table's base where moved code refers to
// one, else against their own place; absolute ones by their value); the
// dynamic relocations' addends (RELATIVE, IRELATIVE) and the fields they
// fill where the file holds them already; the values of .symtab's and
// .dynsym's symbols in .text; DT_INIT and DT_FINI; .eh_frame_hdr's table,
// sorted again. A relocation type it does not know, a dynamic relocation in
// the text, an operand that no longer reaches, or two rewrites of one field
// that disagree, refuse.
#pragma once

#include <cstdint>
#include <vector>

#include "image.hpp"
#include "proof.hpp"
#include "text_units.hpp"

namespace velmora::preparer {

struct Edit {
  std::uint64_t offset = 0;  // in the library file
  std::uint64_t value = 0;
  std::uint8_t width = 8;
};

struct Rewrite {
  // The new bytes of [text.start, max(text.end, order.new_end)); what no
  // unit fills is int3.
  std::vector<unsigned char> text;
  std::vector<Edit> edits;  // sorted by offset, one per field
};

Outcome<Rewrite> rewrite_references(const Image& image, const Text& text, const Order& order, const Proof& proof);

}  // namespace velmora::preparer
