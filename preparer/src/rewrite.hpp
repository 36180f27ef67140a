// The rewrite pass: every field, in the moved text and elsewhere, that names
// a moved address, computed from the library's bytes alone.
//
//   Outcome<void> done = rewrite_references(image, text, order, proof, file);
//   then each unit's bytes in file go to its place in the order
//
// What is rewritten: the operands the proof listed; the fields of the kept
// relocations of every allocated section (read for what they point at:
// PC-relative ones against a jump table's base where moved code refers to
// one before them in their section and they point into the text from it,
// else against their own place; absolute ones by their value); the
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

// Every field is rewritten in `file`, the library's bytes that `image` reads
// (each field is read before it is written, and written once: a second
// rewrite of a field must agree with the first); a field of the moved text
// where it lies in its unit, with the value it has once its unit is placed.
// So the units' bytes in `file` are the copy's text, each to go where the
// order placed it; nothing of the text is copied here.
Outcome<void> rewrite_references(const Image& image, const Text& text, const Order& order, const Proof& proof,
                                    std::span<unsigned char> file);

}  // namespace velmora::preparer
