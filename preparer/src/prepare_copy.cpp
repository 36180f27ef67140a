// prepare_copy: read, plan, write; and symbolize, which reads a copy's list.
#include "velmora/preparer.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "copy_file.hpp"
#include "huge_page_layout.hpp"
#include "image.hpp"
#include "reloc_list.hpp"

namespace velmora::preparer {
namespace {

// Whether the link kept a relocation table for an executable section.
bool keeps_relocations(const Image& image) {
  for (const Elf64_Shdr& s : image.sections) {
    if (s.sh_type != SHT_RELA || (s.sh_flags & SHF_ALLOC) || s.sh_info == 0 || s.sh_info >= image.sections.size())
      continue;
    if (image.sections[s.sh_info].sh_flags & SHF_EXECINSTR) return true;
  }
  return false;
}

template <typename T>
std::span<const unsigned char> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(T)};
}

}  // namespace

std::expected<Prepared, Refusal> prepare_copy(int library, int output, const Options& options) {
  // First, the whole library into tables, checked.
  auto bytes = read_library(library);
  if (!bytes) return std::unexpected(bytes.error());
  auto image = read_image(*bytes);
  if (!image) return std::unexpected(image.error());
  if (auto ok = check_output(output); !ok) return std::unexpected(ok.error());

  // Then what kind of copy it can be.
  Prepared prepared;
  prepared.kind = CopyKind::Plain;
  prepared.plain_reason = keeps_relocations(*image) ? "its functions cannot be reordered yet" : "no relocations kept";
  if (options.require_random)
    return refuse(prepared.plain_reason == "no relocations kept" ? "no relocations kept, so its order cannot be randomized"
                                                                 : prepared.plain_reason);
  Layout layout;

  // Then where everything goes, and the headers that say so.
  const Placement placement = place_for_huge_pages(*image, reloc_list_size(layout));
  Elf64_Ehdr header = image->header;
  header.e_phoff = placement.phoff;
  header.e_shoff = image->sections.empty() ? 0 : placement.shoff;
  const std::vector<unsigned char> list = encode_reloc_list(layout, placement.reloc_list_offset);

  // Last, the copy: the library's bytes where they now go, then the headers
  // over them, then the list.
  std::vector<Piece> pieces;
  for (const Placement::Move& move : placement.moves)
    pieces.push_back({move.to, std::span(*bytes).subspan(move.from, move.length)});
  pieces.push_back({0, {reinterpret_cast<const unsigned char*>(&header), sizeof header}});
  pieces.push_back({placement.phoff, bytes_of(placement.segments)});
  if (!image->sections.empty()) pieces.push_back({placement.shoff, bytes_of(placement.sections)});
  pieces.push_back({placement.reloc_list_offset, list});
  if (auto ok = write_copy(output, placement.size, pieces); !ok) return std::unexpected(ok.error());
  prepared.reloc_list_offset = placement.reloc_list_offset;
  prepared.size = placement.size;
  return prepared;
}

std::expected<std::uint64_t, Refusal> symbolize(int copy, std::uint64_t address) {
  struct stat st {};
  if (::fstat(copy, &st) != 0) return refuse(std::string("cannot read the copy: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kRelocListTrailerSize) return refuse("not a prepared copy: no relocation list at its end");
  auto trailer = read_part(copy, size - kRelocListTrailerSize, kRelocListTrailerSize);
  if (!trailer) return std::unexpected(trailer.error());
  auto at = decode_reloc_list_trailer(*trailer, size);
  if (!at) return std::unexpected(at.error());
  auto list = read_part(copy, *at, size - *at);
  if (!list) return std::unexpected(list.error());
  auto layout = decode_reloc_list(*list);
  if (!layout) return std::unexpected(layout.error());
  if (auto found = layout->library_address(address)) return *found;
  char text[32];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(address));
  return refuse(std::string(text) + " lies in the copy's padding, which holds no code of the library");
}

}  // namespace velmora::preparer
