// The read pass: a library's ELF headers into tables, checked once.
#include "image.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace velmora::preparer {
namespace {

// Whether [offset, offset + length) lies within size, without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

template <typename T>
T read_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::string named(const Image& image, std::size_t index) {
  std::string_view name = image.section_name(index);
  if (name.empty()) return "section " + std::to_string(index);
  return "section " + std::string(name);
}

Outcome<void> read_header(Image& image) {
  const auto bytes = image.bytes;
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return refuse("not an ELF file");
  if (bytes.size() < sizeof(Elf64_Ehdr)) return refuse("the file ends inside its ELF header");
  image.header = read_at<Elf64_Ehdr>(bytes, 0);
  const Elf64_Ehdr& h = image.header;
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
    return refuse("not a 64-bit little-endian ELF object");
  if (h.e_machine != EM_X86_64)
    return refuse("an ELF object for another machine (e_machine " + std::to_string(h.e_machine) + "), not x86-64");
  if (h.e_type != ET_DYN) return refuse("not a shared object (e_type " + std::to_string(h.e_type) + ")");
  if (h.e_version != EV_CURRENT || h.e_ident[EI_VERSION] != EV_CURRENT) return refuse("an unknown ELF version");
  if (h.e_ehsize != sizeof(Elf64_Ehdr)) return refuse("an ELF header of an unknown size");
  return {};
}

Outcome<void> read_segments(Image& image) {
  const Elf64_Ehdr& h = image.header;
  const std::uint64_t size = image.bytes.size();
  if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum == PN_XNUM)
    return refuse("no program headers of the usual form");
  if (!inside(h.e_phoff, std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), size))
    return refuse("its program headers lie beyond the end of the file");
  image.segments.resize(h.e_phnum);
  std::memcpy(image.segments.data(), image.bytes.data() + h.e_phoff, h.e_phnum * sizeof(Elf64_Phdr));

  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Elf64_Phdr& s = image.segments[i];
    if (s.p_type != PT_LOAD) continue;
    if (!inside(s.p_offset, s.p_filesz, size)) return refuse("a loaded segment lies beyond the end of the file");
    if (s.p_filesz > s.p_memsz) return refuse("a loaded segment holds more file bytes than memory");
    if (s.p_memsz > UINT64_MAX - s.p_vaddr) return refuse("a loaded segment ends beyond the address space");
    if (s.p_align > 1 && ((s.p_align & (s.p_align - 1)) != 0 || (s.p_vaddr - s.p_offset) % s.p_align != 0))
      return refuse("a loaded segment's offset and address disagree with its alignment");
    image.loads.push_back(i);
  }
  if (image.loads.empty()) return refuse("no loadable segment");
  for (std::size_t k = 1; k < image.loads.size(); ++k) {
    const Elf64_Phdr& a = image.segments[image.loads[k - 1]];
    const Elf64_Phdr& b = image.segments[image.loads[k]];
    if (b.p_vaddr < a.p_vaddr + a.p_memsz) return refuse("loaded segments out of address order or overlapping");
  }
  // No two loaded segments may share file bytes: each moves on its own.
  std::vector<std::size_t> by_offset = image.loads;
  std::sort(by_offset.begin(), by_offset.end(),
            [&](std::size_t a, std::size_t b) { return image.segments[a].p_offset < image.segments[b].p_offset; });
  for (std::size_t k = 1; k < by_offset.size(); ++k) {
    const Elf64_Phdr& a = image.segments[by_offset[k - 1]];
    const Elf64_Phdr& b = image.segments[by_offset[k]];
    if (a.p_filesz != 0 && b.p_filesz != 0 && b.p_offset < a.p_offset + a.p_filesz)
      return refuse("two loaded segments share file bytes");
  }
  for (const Elf64_Phdr& s : image.segments) {
    if (s.p_type == PT_LOAD || s.p_filesz == 0) continue;
    if (!image.load_holding(s.p_offset, s.p_filesz))
      return refuse("a segment of type " + hex(s.p_type) + " lies outside the loaded segments");
  }
  return {};
}

Outcome<void> read_sections(Image& image) {
  const Elf64_Ehdr& h = image.header;
  const std::uint64_t size = image.bytes.size();
  if (h.e_shoff == 0) {
    if (h.e_shnum != 0) return refuse("section headers counted but not placed");
    return {};
  }
  if (h.e_shentsize != sizeof(Elf64_Shdr)) return refuse("section headers of an unknown size");
  if (!inside(h.e_shoff, sizeof(Elf64_Shdr), size)) return refuse("its section headers lie beyond the end of the file");
  std::uint64_t count = h.e_shnum;
  const auto first = read_at<Elf64_Shdr>(image.bytes, h.e_shoff);
  // Section 0 is the null entry, which the copy's layout leaves as it is;
  // in the extended form it carries the counts (sh_size, sh_link, sh_info)
  // and nothing else.
  if (first.sh_type != SHT_NULL || first.sh_name != 0 || first.sh_flags != 0 || first.sh_addr != 0 ||
      first.sh_offset != 0 || first.sh_addralign != 0 || first.sh_entsize != 0)
    return refuse("its first section header is not the null one");
  if (count == 0) count = first.sh_size;  // the extended form: the count in section 0
  if (count == 0) return {};
  if (count > (size - h.e_shoff) / sizeof(Elf64_Shdr)) return refuse("its section headers lie beyond the end of the file");
  image.sections.resize(count);
  std::memcpy(image.sections.data(), image.bytes.data() + h.e_shoff, count * sizeof(Elf64_Shdr));

  std::uint64_t names = h.e_shstrndx == SHN_XINDEX ? first.sh_link : h.e_shstrndx;
  if (names != SHN_UNDEF) {
    if (names >= count || image.sections[names].sh_type != SHT_STRTAB)
      return refuse("its section names lie in no string table");
  }
  for (std::size_t i = 1; i < count; ++i) {
    const Elf64_Shdr& s = image.sections[i];
    if (s.sh_type != SHT_NOBITS && !inside(s.sh_offset, s.sh_size, size))
      return refuse("section " + std::to_string(i) + " lies beyond the end of the file");
    // The copy keeps alignments up to its segments' own, 2 MiB.
    if ((s.sh_addralign & (s.sh_addralign - 1)) != 0 || s.sh_addralign > (2 << 20))
      return refuse("section " + std::to_string(i) + " asks for an alignment the copy cannot keep (" +
                    hex(s.sh_addralign) + ")");
  }
  for (std::size_t i = 1; i < count; ++i) {
    const Elf64_Shdr& s = image.sections[i];
    if (names != SHN_UNDEF && s.sh_name >= image.sections[names].sh_size)
      return refuse("section " + std::to_string(i) + "'s name lies outside the section names");
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0) continue;
    // The copy writes ELF and program headers of its own.
    const auto over = [&](std::uint64_t start, std::uint64_t length) {
      return s.sh_offset < start + length && start < s.sh_offset + s.sh_size;
    };
    if (over(0, sizeof(Elf64_Ehdr)) || over(h.e_phoff, std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr)))
      return refuse(named(image, i) + " lies over the ELF or program headers");
    auto load = image.load_holding(s.sh_offset, s.sh_size);
    if (s.sh_flags & SHF_ALLOC) {
      if (!load) return refuse(named(image, i) + " lies outside the loaded segments");
      const Elf64_Phdr& p = image.segments[image.loads[*load]];
      if (s.sh_addr - s.sh_offset != p.p_vaddr - p.p_offset)
        return refuse(named(image, i) + "'s address does not match its place in the file");
    } else if (!load) {
      for (std::size_t k : image.loads) {
        const Elf64_Phdr& p = image.segments[k];
        if (s.sh_offset < p.p_offset + p.p_filesz && p.p_offset < s.sh_offset + s.sh_size)
          return refuse(named(image, i) + " lies across a loaded segment's end");
      }
    }
  }
  return {};
}

bool is_string_table(const Image& image, std::uint64_t index) {
  return index > 0 && index < image.sections.size() && image.sections[index].sh_type == SHT_STRTAB;
}

Outcome<void> check_symbols(const Image& image, std::size_t index) {
  const Elf64_Shdr& table = image.sections[index];
  if (table.sh_entsize != sizeof(Elf64_Sym) || table.sh_size % sizeof(Elf64_Sym) != 0)
    return refuse(named(image, index) + " holds symbols of an unknown size");
  if (!is_string_table(image, table.sh_link)) return refuse(named(image, index) + " names no string table");
  const std::uint64_t strings = image.sections[table.sh_link].sh_size;
  const auto bytes = image.contents(index);
  const std::size_t count = bytes.size() / sizeof(Elf64_Sym);
  for (std::size_t n = 0; n < count; ++n) {
    const auto sym = read_at<Elf64_Sym>(bytes, n * sizeof(Elf64_Sym));
    auto which = [&] { return "symbol " + std::to_string(n) + " of " + named(image, index); };
    if (sym.st_name != 0 && sym.st_name >= strings) return refuse(which() + " has its name outside the string table");
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_COMMON) continue;
    if (sym.st_shndx == SHN_XINDEX) return refuse(which() + " uses an extended section index");
    if (sym.st_shndx >= SHN_LORESERVE || sym.st_shndx >= image.sections.size())
      return refuse(which() + " names a section that does not exist");
    const Elf64_Shdr& home = image.sections[sym.st_shndx];
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    // Functions and objects lie in their sections; the linker's own markers
    // (__bss_start, _edata) may sit in the padding before one.
    if (!(home.sh_flags & SHF_ALLOC) || (type != STT_FUNC && type != STT_OBJECT)) continue;
    const std::uint64_t end = home.sh_addr + home.sh_size;
    if (sym.st_value < home.sh_addr || sym.st_value > end)
      return refuse(which() + " lies outside its section (" + hex(sym.st_value) + ")");
    if (sym.st_size > end - sym.st_value) return refuse(which() + " runs past the end of its section");
  }
  return {};
}

Outcome<void> check_relocations(const Image& image, std::size_t index) {
  const Elf64_Shdr& table = image.sections[index];
  if (table.sh_entsize != sizeof(Elf64_Rela) || table.sh_size % sizeof(Elf64_Rela) != 0)
    return refuse(named(image, index) + " holds relocations of an unknown size");
  std::uint64_t symbols = 0;
  if (table.sh_link != 0) {
    if (table.sh_link >= image.sections.size() ||
        (image.sections[table.sh_link].sh_type != SHT_SYMTAB && image.sections[table.sh_link].sh_type != SHT_DYNSYM))
      return refuse(named(image, index) + " names no symbol table");
    symbols = image.sections[table.sh_link].sh_size / sizeof(Elf64_Sym);
  }
  // A table the loader reads (or one without a section of its own to
  // apply to) names addresses in the loaded segments; a kept link-time
  // table names places in the section it applies to.
  const Elf64_Shdr* target = nullptr;
  if (!(table.sh_flags & SHF_ALLOC) && table.sh_info != 0) {
    if (table.sh_info >= image.sections.size()) return refuse(named(image, index) + " applies to no section");
    target = &image.sections[table.sh_info];
    if (!(target->sh_flags & SHF_ALLOC)) target = nullptr;  // debugging sections: never rewritten
  }
  const auto bytes = image.contents(index);
  const std::size_t count = bytes.size() / sizeof(Elf64_Rela);
  for (std::size_t n = 0; n < count; ++n) {
    const auto rela = read_at<Elf64_Rela>(bytes, n * sizeof(Elf64_Rela));
    auto which = [&] { return "relocation " + std::to_string(n) + " of " + named(image, index); };
    if (ELF64_R_TYPE(rela.r_info) == R_X86_64_NONE) continue;
    const std::uint64_t sym = ELF64_R_SYM(rela.r_info);
    if (sym >= symbols && sym != 0) return refuse(which() + " names a symbol that does not exist");
    if (table.sh_flags & SHF_ALLOC || table.sh_info == 0) {
      bool placed = false;
      for (std::size_t k : image.loads) {
        const Elf64_Phdr& p = image.segments[k];
        if (rela.r_offset >= p.p_vaddr && rela.r_offset - p.p_vaddr < p.p_memsz) placed = true;
      }
      if (!placed) return refuse(which() + " lies outside the loaded segments (" + hex(rela.r_offset) + ")");
    } else if (target && (rela.r_offset < target->sh_addr || rela.r_offset - target->sh_addr >= target->sh_size)) {
      return refuse(which() + " lies outside the section it applies to (" + hex(rela.r_offset) + ")");
    }
  }
  return {};
}

Outcome<void> check_tables(const Image& image) {
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const Elf64_Shdr& s = image.sections[i];
    if (s.sh_type == SHT_SYMTAB || s.sh_type == SHT_DYNSYM) {
      if (auto ok = check_symbols(image, i); !ok) return ok;
    } else if (s.sh_type == SHT_RELA) {
      if (auto ok = check_relocations(image, i); !ok) return ok;
    } else if (s.sh_type == SHT_REL && s.sh_size != 0) {
      return refuse(named(image, i) + " holds REL relocations, which x86-64 objects do not use");
    }
  }
  return {};
}

}  // namespace

std::optional<std::size_t> Image::load_holding(std::uint64_t offset, std::uint64_t length) const {
  for (std::size_t k = 0; k < loads.size(); ++k) {
    const Elf64_Phdr& p = segments[loads[k]];
    if (offset >= p.p_offset && inside(offset - p.p_offset, length, p.p_filesz)) return k;
  }
  return std::nullopt;
}

std::string_view Image::section_name(std::size_t index) const {
  std::uint64_t names = header.e_shstrndx == SHN_XINDEX ? sections[0].sh_link : header.e_shstrndx;
  if (names == SHN_UNDEF || names >= sections.size() || index >= sections.size()) return {};
  const Elf64_Shdr& table = sections[names];
  const std::uint64_t at = sections[index].sh_name;
  if (at >= table.sh_size) return {};
  const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + at);
  return std::string_view(start, strnlen(start, table.sh_size - at));
}

std::span<const unsigned char> Image::contents(std::size_t index) const {
  const Elf64_Shdr& s = sections[index];
  if (s.sh_type == SHT_NOBITS) return {};
  return bytes.subspan(s.sh_offset, s.sh_size);
}

Outcome<Image> read_image(std::span<const unsigned char> bytes) {
  Image image;
  image.bytes = bytes;
  if (auto ok = read_header(image); !ok) return std::unexpected(ok.error());
  if (auto ok = read_segments(image); !ok) return std::unexpected(ok.error());
  if (auto ok = read_sections(image); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tables(image); !ok) return std::unexpected(ok.error());
  return image;
}

std::optional<std::size_t> Image::kept_target(std::size_t index) const {
  const Elf64_Shdr& s = sections[index];
  if (s.sh_type != SHT_RELA || (s.sh_flags & SHF_ALLOC) || s.sh_info == 0 || s.sh_info >= sections.size())
    return std::nullopt;
  return s.sh_info;
}

std::vector<std::uint64_t> Image::kept_places(const std::function<bool(std::size_t)>& wanted) const {
  std::vector<std::uint64_t> places;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (auto target = kept_target(i); !target || !wanted(*target)) continue;
    const auto entries = contents(i);
    for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Rela); ++n) {
      Elf64_Rela r;
      std::memcpy(&r, entries.data() + n * sizeof r, sizeof r);
      if (ELF64_R_TYPE(r.r_info) != R_X86_64_NONE) places.push_back(r.r_offset);
    }
  }
  std::sort(places.begin(), places.end());
  return places;
}

}  // namespace velmora::preparer
