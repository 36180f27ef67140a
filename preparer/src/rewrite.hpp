// The rewrite pass: the moved text's new bytes and every field elsewhere
// that names a moved address, computed from the library's bytes alone.
//
//   Outcome<Rewrite> rewrite = rewrite_references(image, text, order, proof, file);
//   then rewrite->text goes at .text's offset in file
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

struct Rewrite {
  // The new bytes of [text.start, max(text.end, order.new_end)); what no
  // unit fills is int3.
  std::vector<unsigned char> text;
};

// Every field outside .text is rewritten in `file`, the library's bytes that
// `image` reads (each field is read before it is written, and written once:
// a second rewrite of a field must agree with the first). .text's own bytes
// in `file` are left as they were.
Outcome<Rewrite> rewrite_references(const Image& image, const Text& text, const Order& order, const Proof& proof,
                                    std::span<unsigned char> file);

}  // namespace velmora::preparer
