// Fuzzes the preparer with arbitrary library files.
//
// Whatever the bytes, prepare_copy returns a copy or a refusal with a
// reason, never crashes; a refusal leaves the output empty; a copy is itself
// a library that the reader accepts, as long as its size says, whose
// relocation list reads back, and which a second preparation gives again
// byte for byte. The reader alone is run on the bytes too, and the list's
// decoder on the bytes as a copy's end.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "copy_file.hpp"
#include "image.hpp"
#include "reloc_list.hpp"
#include "velmora/preparer.hpp"

namespace {

using namespace velmora::preparer;

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "preparer_fuzz: %s\n", what);
  std::abort();
}

struct MemoryFile {
  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  ~MemoryFile() { ::close(fd); }
};

std::vector<unsigned char> contents(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  auto bytes = read_part(fd, 0, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) failed("a copy cannot be read back");
  return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> bytes(data, size);
  (void)read_image(bytes);
  if (size >= kRelocListTrailerSize) {
    (void)decode_reloc_list_trailer(bytes.last(kRelocListTrailerSize), size);
    (void)decode_reloc_list(bytes);
  }

  MemoryFile library, first, second;
  if (library.fd < 0 || first.fd < 0 || second.fd < 0) failed("memfd_create");
  if (size > 0 && ::pwrite(library.fd, data, size, 0) != static_cast<ssize_t>(size)) failed("pwrite");
  Options options;
  options.seed = 1;
  auto prepared = prepare_copy(library.fd, first.fd, options);
  if (!prepared) {
    if (prepared.error().reason.empty()) failed("a refusal without a reason");
    if (!contents(first.fd).empty()) failed("a refused copy was written");
    return 0;
  }
  struct stat st {};
  if (::fstat(first.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != prepared->size)
    failed("the copy's size is not what was said");
  // A copy is mostly holes; one of many segments, each 2 MiB on, is read no further.
  if (prepared->size > (std::uint64_t{256} << 20)) return 0;
  const std::vector<unsigned char> copy = contents(first.fd);
  if (!read_image(copy)) failed("a copy that the reader refuses");
  auto at = decode_reloc_list_trailer(std::span(copy).last(kRelocListTrailerSize), copy.size());
  if (!at || *at != prepared->reloc_list_offset) failed("the copy's trailer does not lead to its list");
  if (!decode_reloc_list(std::span(copy).subspan(*at))) failed("the copy's list does not read back");
  if (!symbolize(first.fd, 0)) failed("symbolize refuses a copy");
  auto again = prepare_copy(library.fd, second.fd, options);
  if (!again || contents(second.fd) != copy) failed("one seed gave two copies");
  return 0;
}
