// The text decoded with Zydis: what each operand reaches, and whether a
// kept relocation says so too.
#include "proof.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <string>

namespace velmora::preparer {
namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

struct Operand {
  std::uint64_t place, target;
  std::uint8_t width;
  bool memory;  // a RIP-relative memory operand, not a branch
};

// The relative operand of a decoded instruction at ip, if it has one: a
// branch's immediate, or a RIP-relative memory operand.
bool relative_operand(const ZydisDecodedInstruction& insn, std::uint64_t ip, Operand& operand) {
  const std::uint64_t end = ip + insn.length;
  for (const auto& imm : insn.raw.imm) {
    if (imm.size != 0 && imm.is_relative) {
      operand = {ip + imm.offset, end + static_cast<std::uint64_t>(imm.value.s), static_cast<std::uint8_t>(imm.size / 8), false};
      return true;
    }
  }
  if ((insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) && insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5 &&
      insn.raw.disp.size == 32) {
    operand = {ip + insn.raw.disp.offset, end + static_cast<std::uint64_t>(insn.raw.disp.value), 4, true};
    return true;
  }
  return false;
}

}  // namespace

Outcome<Proof> prove(const Image& image, const Text& text, std::span<const std::uint64_t> covered,
                     const ProofOptions& options) {
  ZydisDecoder decoder;
  if (ZYAN_FAILED(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)) ||
      ZYAN_FAILED(ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE)))
    return refuse("the disassembler cannot be set up");
  Proof proof;
  proof.joined_after.assign(text.units.size(), false);
  auto is_covered = [&](std::uint64_t place) { return std::binary_search(covered.begin(), covered.end(), place); };
  const auto section_of = [&](std::uint64_t address) -> std::span<const unsigned char> {
    for (const Elf64_Phdr& p : image.segments)
      if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
        return image.bytes.subspan(p.p_offset + (address - p.p_vaddr), p.p_filesz - (address - p.p_vaddr));
    return {};
  };
  auto in_text = [&](std::uint64_t a) { return a >= text.start && a < text.end; };
  auto unit_of = [&](std::uint64_t address) {
    auto after = std::upper_bound(text.units.begin(), text.units.end(), address,
                                  [](std::uint64_t a, const Unit& u) { return a < u.start; });
    return static_cast<std::size_t>(after - text.units.begin()) - 1;
  };
  // Which units' bounds lie between two units to be joined.
  std::vector<int> joins(text.units.size() + 1, 0);

  // The moved text: decoded straight through, each unit starting on an
  // instruction's start.
  const auto bytes = section_of(text.start);
  ZydisDecodedInstruction insn;
  std::size_t unit = 0;
  for (std::uint64_t ip = text.start; ip < text.end; ip += insn.length) {
    while (unit + 1 < text.units.size() && text.units[unit + 1].start <= ip) {
      if (text.units[unit + 1].start < ip)
        return refuse("the function " + std::string(text.units[unit + 1].name) + " starts inside an instruction");
      ++unit;
    }
    const std::uint64_t at = ip - text.start;
    if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&decoder, nullptr, bytes.data() + at, text.end - ip, &insn)))
      return refuse("bytes it cannot decode at " + hex(ip) + " in " + std::string(text.units[unit].name));
    Operand operand;
    if (!relative_operand(insn, ip, operand)) continue;
    const Unit& here = text.units[unit];
    const bool leaves = operand.target < here.start || operand.target - here.start >= here.size;
    if (is_covered(operand.place)) {
      proof.fields.push_back({operand.place, ip + insn.length, operand.width});
    } else if (leaves && options.check) {
      if (!in_text(operand.target))
        return refuse("an operand at " + hex(ip) + " in " + std::string(here.name) + " reaches " +
                      hex(operand.target) + " outside the text, and no relocation says so");
      const std::size_t other = unit_of(operand.target);
      ++joins[std::min(unit, other)];
      --joins[std::max(unit, other)];
    }
    if (operand.memory && !in_text(operand.target))
      proof.references.push_back({operand.target, unit});
  }
  int open = 0;
  for (std::size_t k = 0; k + 1 < text.units.size(); ++k) {
    open += joins[k];
    proof.joined_after[k] = open > 0;
  }

  // The code that stays: whatever of it points into the moved text is
  // rewritten, so it must be known the same way.
  for (auto [start, end] : text.fixed_code) {
    const auto code = section_of(start);
    for (std::uint64_t ip = start; ip < end; ip += insn.length) {
      if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&decoder, nullptr, code.data() + (ip - start), end - ip, &insn)))
        return refuse("bytes it cannot decode at " + hex(ip) + ", in code that stays");
      Operand operand;
      if (!relative_operand(insn, ip, operand) || !in_text(operand.target)) continue;
      if (!is_covered(operand.place) && options.check)
        return refuse("an operand at " + hex(ip) + " reaches the text at " + hex(operand.target) +
                      " from code that stays, and no relocation says so");
      proof.fields.push_back({operand.place, ip + insn.length, operand.width});
    }
  }
  std::sort(proof.fields.begin(), proof.fields.end(),
            [](const CodeField& a, const CodeField& b) { return a.place < b.place; });
  std::sort(proof.references.begin(), proof.references.end(),
            [](const DataReference& a, const DataReference& b) { return a.address < b.address; });
  return proof;
}

}  // namespace velmora::preparer
