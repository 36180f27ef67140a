// A library's bytes, with the means to change its headers, its dynamic
// section and its strings in place: copies crafted for the proofs to refuse.
#pragma once

#include <elf.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::test {

class ElfImage {
 public:
  explicit ElfImage(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
      throw std::runtime_error("not an ELF file");
  }

  std::string& bytes() { return bytes_; }
  Elf64_Ehdr& header() { return *at<Elf64_Ehdr>(0); }

  // The nth program header of that type.
  Elf64_Phdr& segment(Elf64_Word type, int nth = 0) {
    for (int i = 0; i < header().e_phnum; ++i) {
      auto* segment = at<Elf64_Phdr>(header().e_phoff + i * sizeof(Elf64_Phdr));
      if (segment->p_type == type && nth-- == 0) return *segment;
    }
    throw std::runtime_error("no such segment");
  }

  // The first dynamic entry with that tag.
  Elf64_Dyn& entry(Elf64_Sxword tag) {
    const Elf64_Phdr& dynamic = segment(PT_DYNAMIC);
    for (auto* entry = at<Elf64_Dyn>(dynamic.p_offset); entry->d_tag != DT_NULL; ++entry)
      if (entry->d_tag == tag) return *entry;
    throw std::runtime_error("no such dynamic entry");
  }

  // The string the first entry with that tag names, in place.
  char* string(Elf64_Sxword tag) { return &bytes_[strtab_offset() + entry(tag).d_un.d_val]; }

  // Where the build ID's bytes lie (the first note of the first PT_NOTE is
  // the linker's NT_GNU_BUILD_ID).
  std::size_t build_id_offset() {
    const auto* note = at<Elf64_Nhdr>(segment(PT_NOTE).p_offset);
    if (note->n_type != NT_GNU_BUILD_ID) throw std::runtime_error("the first note is not the build ID");
    return segment(PT_NOTE).p_offset + sizeof(Elf64_Nhdr) + ((note->n_namesz + 3) & ~3u);
  }

 private:
  template <typename T>
  T* at(std::size_t offset) {
    if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) throw std::runtime_error("beyond the image");
    return reinterpret_cast<T*>(&bytes_[offset]);
  }

  std::size_t strtab_offset() {
    const Elf64_Addr address = entry(DT_STRTAB).d_un.d_ptr;
    for (int i = 0;; ++i) {
      const Elf64_Phdr& load = segment(PT_LOAD, i);
      if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) return load.p_offset + (address - load.p_vaddr);
    }
  }

  std::string bytes_;
};

}  // namespace velmora::test
