// The references to moved code, found and rewritten.
#include "rewrite.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace velmora::preparer {
namespace {

std::uint64_t read_le(std::span<const unsigned char> bytes, std::uint64_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

std::int64_t sign_extend(std::uint64_t value, unsigned width) {
  if (width == 8) return static_cast<std::int64_t>(value);
  const unsigned shift = 64 - 8 * width;
  return static_cast<std::int64_t>(value << shift) >> shift;
}

bool fits(std::int64_t value, unsigned width) {
  if (width == 8) return true;
  const std::int64_t bound = std::int64_t{1} << (8 * width - 1);
  return value >= -bound && value < bound;
}

void write_le(unsigned char* to, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The x86-64 relocation types, by what their field holds.
enum class Field { Ignored, PcRelative32, PcRelative64, Absolute64, Absolute32, Unknown };

Field field_of(unsigned type) {
  switch (type) {
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
      return Field::PcRelative32;
    case R_X86_64_PC64:
      return Field::PcRelative64;
    case R_X86_64_64:
      return Field::Absolute64;
    case R_X86_64_32:
    case R_X86_64_32S:
      return Field::Absolute32;
    // Fields that name no code address of their own: GOT, TLS and size
    // offsets, and those relative to the GOT (which stays).
    case R_X86_64_NONE:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_TLSGD:
    case R_X86_64_TLSLD:
    case R_X86_64_DTPOFF32:
    case R_X86_64_DTPOFF64:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_TPOFF32:
    case R_X86_64_TPOFF64:
    case R_X86_64_DTPMOD64:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
      return Field::Ignored;
    default:
      return Field::Unknown;
  }
}

class Rewriter {
 public:
  Rewriter(const Image& image, const Text& text, const Order& order, const Proof& proof, std::span<unsigned char> file)
      : image_(image), text_(text), order_(order), proof_(proof), file_(file), written_(file.size()) {}

  Outcome<void> run() {
    if (auto ok = code_fields(); !ok) return std::unexpected(ok.error());
    if (auto ok = kept_relocations(); !ok) return std::unexpected(ok.error());
    if (auto ok = dynamic_relocations(); !ok) return std::unexpected(ok.error());
    if (auto ok = symbols(); !ok) return std::unexpected(ok.error());
    if (auto ok = dynamic_entries(); !ok) return std::unexpected(ok.error());
    return frame_index();
  }

 private:
  bool moved(std::uint64_t a) const { return a >= text_.start && a <= text_.end; }
  bool in_text(std::uint64_t a) const { return a >= text_.start && a < text_.end; }
  std::uint64_t map(std::uint64_t a) const { return moved(a) ? order_.map(a) : a; }

  // The file offset of a loaded address with file bytes.
  std::optional<std::uint64_t> offset_of(std::uint64_t address, unsigned width) const {
    for (std::size_t k : image_.loads) {
      const Elf64_Phdr& p = image_.segments[k];
      if (address >= p.p_vaddr && address - p.p_vaddr + width <= p.p_filesz) return p.p_offset + (address - p.p_vaddr);
    }
    return std::nullopt;
  }
  std::uint64_t text_offset() const { return image_.sections[text_.section].sh_offset; }

  // A field at a library address, written where the file holds it (in the
  // moved text: in its unit, which moves whole). A field written twice must
  // be written the same.
  Outcome<void> put(std::uint64_t place, std::uint64_t value, unsigned width) {
    auto offset = offset_of(place, width);
    if (!offset) return refuse("a field to rewrite at " + hex(place) + " has no bytes in the file");
    return put_file(*offset, value, width);
  }
  Outcome<void> put_file(std::uint64_t at, std::uint64_t value, unsigned width) {
    bool again = false;
    for (unsigned i = 0; i < width; ++i) again = again || written_[at + i];
    if (again) {
      if (read_le(file_, at, width) == (width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1)))
        return {};
      return refuse("two rewrites of the field at offset " + hex(at) + " disagree");
    }
    write_le(file_.data() + at, value, width);
    for (unsigned i = 0; i < width; ++i) written_[at + i] = true;
    return {};
  }
  std::uint64_t original(std::uint64_t place, unsigned width) const {
    if (in_text(place)) return read_le(image_.bytes, text_offset() + (place - text_.start), width);
    return read_le(image_.bytes, *offset_of(place, width), width);
  }

  Outcome<void> code_fields() {
    for (const CodeField& f : proof_.fields) {
      const std::int64_t v = sign_extend(original(f.place, f.width), f.width);
      const std::uint64_t target = f.insn_end + static_cast<std::uint64_t>(v);
      const std::uint64_t new_end = map(f.place) + (f.insn_end - f.place);
      const auto now = static_cast<std::int64_t>(map(target) - new_end);
      if (!fits(now, f.width)) return refuse("the operand at " + hex(f.place) + " no longer reaches its target");
      if (auto ok = put(f.place, static_cast<std::uint64_t>(now), f.width); !ok) return ok;
    }
    return {};
  }

  // A jump table's base for a PC-relative field in data: the nearest data
  // address at or before it, in its section, that the moved code refers
  // to, when the field measured from there points into the text. (A table
  // of a function may reach its cold part, in another unit.)
  std::optional<std::uint64_t> table_base(std::uint64_t place, std::int64_t v, const Elf64_Shdr& section) const {
    const auto base = velmora::preparer::table_base(proof_.references, place, section.sh_addr);
    if (!base || !in_text(*base + static_cast<std::uint64_t>(v))) return std::nullopt;
    return base;
  }

  bool has_code_field(std::uint64_t place) const {
    return std::ranges::binary_search(proof_.fields, place, {}, &CodeField::place);
  }

  Outcome<void> kept_relocations() {
    for (std::size_t i = 0; i < image_.sections.size(); ++i) {
      const auto kept = image_.kept_target(i);
      if (!kept) continue;
      const Elf64_Shdr& target = image_.sections[*kept];
      if (!(target.sh_flags & SHF_ALLOC)) continue;  // debugging sections: left out of the copy
      const bool code = (target.sh_flags & SHF_EXECINSTR) != 0;
      const auto entries = image_.contents(i);
      for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Rela); ++n) {
        Elf64_Rela r;
        std::memcpy(&r, entries.data() + n * sizeof r, sizeof r);
        const unsigned type = ELF64_R_TYPE(r.r_info);
        const Field field = field_of(type);
        if (field == Field::Unknown)
          return refuse("a relocation of a type it does not know (" + std::to_string(type) + ") in " +
                        std::string(image_.section_name(i)));
        if (field == Field::Ignored || target.sh_type == SHT_NOBITS) continue;
        // Code operands are the proof's: rewritten by what they decode to. A
        // PC-relative field in code that no decoded instruction holds is data
        // in the text (a table of offsets, say): where it moves, or points at
        // what moves, nothing here knows what it is measured from.
        if (code && (field == Field::PcRelative32 || field == Field::PcRelative64) && !has_code_field(r.r_offset)) {
          const unsigned width = field == Field::PcRelative32 ? 4 : 8;
          const bool points_in = [&] {
            if (!in_text(r.r_offset) && !offset_of(r.r_offset, width)) return false;
            return moved(r.r_offset + static_cast<std::uint64_t>(sign_extend(original(r.r_offset, width), width)));
          }();
          if (in_text(r.r_offset) || points_in)
            return refuse("a PC-relative relocation at " + hex(r.r_offset) + " that is no instruction's operand");
          continue;
        }
        if (code && (field == Field::PcRelative32 || has_code_field(r.r_offset))) continue;
        if (!code && (field == Field::PcRelative32 || field == Field::PcRelative64)) {
          const unsigned width = field == Field::PcRelative32 ? 4 : 8;
          if (!offset_of(r.r_offset, width)) continue;
          const std::int64_t v = sign_extend(original(r.r_offset, width), width);
          std::uint64_t base = r.r_offset;
          if (width == 4)
            if (auto table_at = table_base(r.r_offset, v, target)) base = *table_at;
          const std::uint64_t points = base + static_cast<std::uint64_t>(v);
          if (!moved(points)) continue;
          const auto now = static_cast<std::int64_t>(map(points) - base);
          if (!fits(now, width)) return refuse("the field at " + hex(r.r_offset) + " no longer reaches its target");
          if (auto ok = put(r.r_offset, static_cast<std::uint64_t>(now), width); !ok) return ok;
          continue;
        }
        const unsigned width = field == Field::Absolute64 ? 8 : 4;
        if (!in_text(r.r_offset) && !offset_of(r.r_offset, width)) continue;
        std::uint64_t value = original(r.r_offset, width);
        if (width == 4 && type == R_X86_64_32S) value = static_cast<std::uint64_t>(sign_extend(value, 4));
        if (value == 0 || !moved(value)) continue;
        if (auto ok = put(r.r_offset, map(value), width); !ok) return ok;
      }
    }
    return {};
  }

  Outcome<void> dynamic_relocations() {
    for (std::size_t i = 0; i < image_.sections.size(); ++i) {
      const Elf64_Shdr& table = image_.sections[i];
      if (table.sh_type != SHT_RELA || !(table.sh_flags & SHF_ALLOC)) continue;
      const auto entries = image_.contents(i);
      for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Rela); ++n) {
        Elf64_Rela r;
        std::memcpy(&r, entries.data() + n * sizeof r, sizeof r);
        const unsigned type = ELF64_R_TYPE(r.r_info);
        if (in_text(r.r_offset)) return refuse("a dynamic relocation in the text at " + hex(r.r_offset));
        switch (type) {
          case R_X86_64_RELATIVE:
          case R_X86_64_IRELATIVE:
          case R_X86_64_64: {
            if (type == R_X86_64_64 && ELF64_R_SYM(r.r_info) != 0) break;
            const auto addend = static_cast<std::uint64_t>(r.r_addend);
            if (!moved(addend)) break;
            if (auto ok = put_file(table.sh_offset + n * sizeof r + 16, map(addend), 8); !ok) return ok;
            if (auto field = offset_of(r.r_offset, 8); field && read_le(image_.bytes, *field, 8) == addend)
              if (auto ok = put_file(*field, map(addend), 8); !ok) return ok;
            break;
          }
          case R_X86_64_NONE:
          case R_X86_64_GLOB_DAT:
          case R_X86_64_JUMP_SLOT:
          case R_X86_64_DTPMOD64:
          case R_X86_64_DTPOFF64:
          case R_X86_64_TPOFF64:
          case R_X86_64_TLSDESC:
            break;
          default:
            return refuse("a dynamic relocation of a type it does not know (" + std::to_string(type) + ")");
        }
      }
    }
    return {};
  }

  Outcome<void> symbols() {
    for (std::size_t i = 0; i < image_.sections.size(); ++i) {
      const Elf64_Shdr& table = image_.sections[i];
      if (table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) continue;
      const auto entries = image_.contents(i);
      for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Sym); ++n) {
        Elf64_Sym sym;
        std::memcpy(&sym, entries.data() + n * sizeof sym, sizeof sym);
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        if (sym.st_shndx != text_.section || type == STT_SECTION || type == STT_FILE || !moved(sym.st_value)) continue;
        if (auto ok = put_file(table.sh_offset + n * sizeof sym + 8, map(sym.st_value), 8); !ok) return ok;
      }
    }
    return {};
  }

  Outcome<void> dynamic_entries() {
    for (const Elf64_Phdr& p : image_.segments) {
      if (p.p_type != PT_DYNAMIC) continue;
      for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= p.p_filesz; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, image_.bytes.data() + p.p_offset + at, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_TEXTREL || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_TEXTREL)))
          return refuse("text relocations (DT_TEXTREL)");
        if ((d.d_tag == DT_INIT || d.d_tag == DT_FINI) && moved(d.d_un.d_ptr))
          if (auto ok = put_file(p.p_offset + at + 8, map(d.d_un.d_ptr), 8); !ok) return ok;
      }
    }
    return {};
  }

  // .eh_frame_hdr's table of (start, FDE) pairs, each datarel sdata4,
  // sorted by start for the unwinder's binary search.
  Outcome<void> frame_index() {
    for (std::size_t i = 0; i < image_.sections.size(); ++i) {
      if (image_.section_name(i) != ".eh_frame_hdr") continue;
      const Elf64_Shdr& s = image_.sections[i];
      const auto hdr = image_.contents(i);
      if (hdr.size() < 12 || hdr[0] != 1) return refuse("an .eh_frame_hdr of a version it does not know");
      const unsigned pointer = hdr[1] & 0x0f, count_form = hdr[2], table_form = hdr[3];
      if ((pointer != 0x0b && pointer != 0x03) || count_form != 0x03 || table_form != 0x3b)
        return refuse("an .eh_frame_hdr of a form it does not know");
      const std::uint64_t count = read_le(hdr, 8, 4);
      if (count > (hdr.size() - 12) / 8) return refuse("an .eh_frame_hdr whose table runs past its end");
      std::vector<std::pair<std::int64_t, std::uint32_t>> pairs(count);
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t start = sign_extend(read_le(hdr, 12 + 8 * k, 4), 4);
        const std::uint64_t address = s.sh_addr + static_cast<std::uint64_t>(start);
        pairs[k] = {static_cast<std::int64_t>(map(address) - s.sh_addr), static_cast<std::uint32_t>(read_le(hdr, 16 + 8 * k, 4))};
      }
      std::sort(pairs.begin(), pairs.end());
      for (std::uint64_t k = 0; k < count; ++k) {
        if (auto ok = put_file(s.sh_offset + 12 + 8 * k, static_cast<std::uint64_t>(pairs[k].first), 4); !ok) return ok;
        if (auto ok = put_file(s.sh_offset + 16 + 8 * k, pairs[k].second, 4); !ok) return ok;
      }
    }
    return {};
  }

  const Image& image_;
  const Text& text_;
  const Order& order_;
  const Proof& proof_;
  std::span<unsigned char> file_;
  std::vector<bool> written_;  // a bit a byte of file_: which bytes a field has written
};

}  // namespace

Outcome<void> rewrite_references(const Image& image, const Text& text, const Order& order, const Proof& proof,
                                    std::span<unsigned char> file) {
  return Rewriter(image, text, order, proof, file).run();
}

}  // namespace velmora::preparer
