// The text decoded with Zydis: what each operand reaches, and whether a
// kept relocation says so too.
#include "proof.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace velmora::preparer {
namespace {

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


// A reader of .eh_frame's bytes that fails, rather than reads past the end.
struct Cursor {
  std::span<const unsigned char> bytes;
  std::uint64_t at = 0;
  bool bad = false;
  std::uint64_t fixed(unsigned width) {
    if (bad || width > bytes.size() - std::min<std::uint64_t>(at, bytes.size())) {
      bad = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    at += width;
    return value;
  }
  std::uint64_t leb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; !bad; shift += 7) {
      const std::uint64_t byte = fixed(1);
      if (shift < 64) value |= (byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    return value;
  }
};

// The size of a pointer of a DW_EH_PE encoding, 0 for one it does not know.
unsigned pointer_size(unsigned encoding) {
  switch (encoding & 0x0f) {
    case 0x00: return 8;                // absptr
    case 0x02: case 0x0a: return 2;     // udata2, sdata2
    case 0x03: case 0x0b: return 4;     // udata4, sdata4
    case 0x04: case 0x0c: return 8;     // udata8, sdata8
    default: return 0;
  }
}

struct FrameRange {
  std::uint64_t place, start, end;  // pc_begin's field, and the code it covers
};

// The code ranges of .eh_frame's FDEs. Refuses a form it does not know.
Outcome<std::vector<FrameRange>> frame_ranges(const Image& image, std::size_t section) {
  const Elf64_Shdr& s = image.sections[section];
  Cursor in{image.contents(section)};
  std::vector<std::pair<std::uint64_t, unsigned>> cies;  // offset, FDE pointer encoding
  std::vector<FrameRange> ranges;
  auto bad = [] { return refuse("unwinding information (.eh_frame) of a form it does not know"); };
  while (in.at < in.bytes.size()) {
    const std::uint64_t record = in.at;
    const std::uint64_t length = in.fixed(4);
    if (in.bad) return bad();
    if (length == 0) break;
    if (length == 0xffffffff || length > in.bytes.size() - in.at) return bad();
    const std::uint64_t end = in.at + length;
    const std::uint64_t id_at = in.at;
    const std::uint64_t id = in.fixed(4);
    if (id == 0) {
      unsigned encoding = 0;
      const std::uint64_t version = in.fixed(1);
      std::string augmentation;
      for (std::uint64_t c; !in.bad && (c = in.fixed(1)) != 0;) augmentation += static_cast<char>(c);
      (void)in.leb();
      (void)in.leb();
      if (version == 1) (void)in.fixed(1);
      else (void)in.leb();
      if (!augmentation.empty() && augmentation[0] == 'z') {
        (void)in.leb();
        for (char c : augmentation.substr(1)) {
          if (c == 'R') encoding = static_cast<unsigned>(in.fixed(1));
          else if (c == 'L') (void)in.fixed(1);
          else if (c == 'P') {
            const unsigned personality = static_cast<unsigned>(in.fixed(1));
            if (pointer_size(personality) == 0) return bad();
            in.at += pointer_size(personality);
          } else if (c != 'S' && c != 'B') return bad();
        }
      } else if (!augmentation.empty()) {
        return bad();
      }
      if (in.bad || pointer_size(encoding) == 0 || ((encoding & 0x70) != 0 && (encoding & 0x70) != 0x10)) return bad();
      cies.emplace_back(record, encoding);
    } else {
      if (id > id_at) return bad();
      const std::uint64_t cie = id_at - id;
      // CIEs come in the order of their offsets: found by bisection.
      auto found = std::lower_bound(cies.begin(), cies.end(), cie, [](auto& c, std::uint64_t at) { return c.first < at; });
      if (found == cies.end() || found->first != cie) return bad();
      const unsigned encoding = found->second;
      const unsigned size = pointer_size(encoding);
      const std::uint64_t place = s.sh_addr + in.at;
      std::uint64_t begin = in.fixed(size), range = in.fixed(size);
      if (in.bad) return bad();
      if (encoding & 0x08) begin = static_cast<std::uint64_t>(static_cast<std::int64_t>(begin << (64 - 8 * size)) >> (64 - 8 * size));
      if ((encoding & 0x70) == 0x10) begin += place;
      ranges.push_back({place, begin, begin + range});
    }
    in.at = end;
  }
  return ranges;
}

}  // namespace

std::optional<std::uint64_t> table_base(std::span<const DataReference> references, std::uint64_t place,
                                        std::uint64_t section_start) {
  auto after = std::upper_bound(references.begin(), references.end(), place,
                                [](std::uint64_t a, const DataReference& r) { return a < r.address; });
  if (after == references.begin() || (after - 1)->address < section_start) return std::nullopt;
  return (after - 1)->address;
}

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
  // Operands come in the order of their places, and so are the covered
  // places: one walk through them, no search.
  std::size_t next_covered = 0;
  auto covered_here = [&](std::uint64_t place) {
    while (next_covered < covered.size() && covered[next_covered] < place) ++next_covered;
    return next_covered < covered.size() && covered[next_covered] == place;
  };
  // Execution may run on from one unit into the next: the last instruction
  // before a unit's end, padding left aside, is one that may fall through.
  // A call there (to a function that does not return, as compiled code
  // ends with) is let be where an FDE that holds it ends within its unit.
  struct FallThrough {
    std::size_t unit;    // runs on into unit + 1
    std::uint64_t call;  // the call that ends it, or 0
  };
  std::vector<FallThrough> falls;
  bool last_falls = false;
  std::uint64_t last_call = 0;
  // Where instructions start, and where direct branches go: a branch into
  // the middle of a decoded instruction means the bytes run another way
  // than they were read (a call hidden in an immediate, say).
  // A bit a byte each, not a list of branches, so that memory stays a
  // fraction of the text's size.
  std::vector<bool> starts(text.end - text.start, false), targets(text.end - text.start, false);
  for (std::uint64_t ip = text.start; ip < text.end; ip += insn.length) {
    while (unit + 1 < text.units.size() && text.units[unit + 1].start <= ip) {
      if (text.units[unit + 1].start < ip)
        return refuse("the function " + std::string(text.units[unit + 1].name) + " starts inside an instruction");
      if (last_falls && options.check) falls.push_back({unit, last_call});
      last_falls = false;
      ++unit;
    }
    const std::uint64_t at = ip - text.start;
    starts[at] = true;
    if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&decoder, nullptr, bytes.data() + at, text.end - ip, &insn)))
      return refuse("bytes it cannot decode at " + hex(ip) + " in " + std::string(text.units[unit].name));
    switch (insn.mnemonic) {
      case ZYDIS_MNEMONIC_NOP:
        break;
      case ZYDIS_MNEMONIC_RET:
      case ZYDIS_MNEMONIC_JMP:
      case ZYDIS_MNEMONIC_UD0:
      case ZYDIS_MNEMONIC_UD1:
      case ZYDIS_MNEMONIC_UD2:
      case ZYDIS_MNEMONIC_HLT:
      case ZYDIS_MNEMONIC_INT3:
        last_falls = false;
        break;
      default:
        last_falls = true;
        last_call = insn.mnemonic == ZYDIS_MNEMONIC_CALL ? ip : 0;
    }
    Operand operand;
    if (!relative_operand(insn, ip, operand)) continue;
    if (!operand.memory && in_text(operand.target)) targets[operand.target - text.start] = true;
    const Unit& here = text.units[unit];
    const bool leaves = operand.target < here.start || operand.target - here.start >= here.size;
    if (covered_here(operand.place)) {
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
      proof.references.push_back({operand.target});
  }
  for (std::uint64_t at = 0; at < targets.size(); ++at)
    if (targets[at] && !starts[at])
      return refuse("a branch reaches " + hex(text.start + at) + " in " + std::string(text.units[unit_of(text.start + at)].name) +
                    ", inside an instruction as decoded");
  std::sort(proof.references.begin(), proof.references.end(),
            [](const DataReference& a, const DataReference& b) { return a.address < b.address; });

  // A PC-relative field in data that points into the text reads two ways:
  // from its own place, or from a base that moved code refers to (a jump
  // table's entries). Where both readings land in the text, their units
  // move as one, so that either reading moves by the same distance; where
  // one does, the library is refused.
  for (std::size_t i = 0; i < image.sections.size() && options.check; ++i) {
    const auto kept = image.kept_target(i);
    if (!kept) continue;
    const Elf64_Shdr& data = image.sections[*kept];
    if (!(data.sh_flags & SHF_ALLOC) || (data.sh_flags & SHF_EXECINSTR) || data.sh_type == SHT_NOBITS) continue;
    const auto entries = image.contents(i);
    const auto bytes_of_data = image.contents(*kept);
    for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Rela); ++n) {
      Elf64_Rela r;
      std::memcpy(&r, entries.data() + n * sizeof r, sizeof r);
      const unsigned type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_PC32 && type != R_X86_64_PLT32) continue;
      if (bytes_of_data.size() < 4 || r.r_offset < data.sh_addr || r.r_offset - data.sh_addr > bytes_of_data.size() - 4)
        continue;
      std::int32_t v;
      std::memcpy(&v, bytes_of_data.data() + (r.r_offset - data.sh_addr), sizeof v);
      const std::uint64_t own = r.r_offset + static_cast<std::uint64_t>(std::int64_t{v});
      const auto base = table_base(proof.references, r.r_offset, data.sh_addr);
      if (!base) continue;
      const std::uint64_t from_base = *base + static_cast<std::uint64_t>(std::int64_t{v});
      // One reading in the text and the other outside: only an order that
      // left the unit in place would keep both true.
      if (in_text(own) != in_text(from_base))
        return refuse("a PC-relative field in data at " + hex(r.r_offset) + " reaches " + hex(own) + " from its place and " +
                      hex(from_base) + " from " + hex(*base) + ", one of them in the text");
      if (!in_text(own) || !in_text(from_base)) continue;
      const std::size_t a = unit_of(own), b = unit_of(from_base);
      if (a == b) continue;
      ++joins[std::min(a, b)];
      --joins[std::max(a, b)];
    }
  }

  // The unwinding information: each FDE of the moved text must be covered
  // by a kept relocation, and what it covers moves as one.
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.section_name(i) != ".eh_frame" || image.sections[i].sh_type != SHT_PROGBITS) continue;
    auto ranges = frame_ranges(image, i);
    if (!ranges) return std::unexpected(ranges.error());
    const std::vector<std::uint64_t> places = image.kept_places([i](std::size_t s) { return s == i; });
    std::erase_if(falls, [&](const FallThrough& f) {
      if (f.call == 0) return false;
      const std::uint64_t next = text.units[f.unit + 1].start;
      return std::any_of(ranges->begin(), ranges->end(),
                         [&](const FrameRange& r) { return r.start <= f.call && f.call < r.end && r.end <= next; });
    });
    for (const FrameRange& r : *ranges) {
      if (!in_text(r.start)) continue;
      if (!std::binary_search(places.begin(), places.end(), r.place))
        return refuse("unwinding information for " + hex(r.start) + " that no relocation covers");
      if (r.end <= r.start || !options.check) continue;
      const std::size_t first = unit_of(r.start), last = unit_of(std::min(r.end, text.end) - 1);
      if (first != last) {
        ++joins[first];
        --joins[last];
      }
    }
  }
  for (const FallThrough& f : falls) {
    ++joins[f.unit];
    --joins[f.unit + 1];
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
  return proof;
}

}  // namespace velmora::preparer
