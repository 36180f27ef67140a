// The preparer: copies laid out for huge pages that the unchanged loader
// runs, their relocation list, and the refusals of what it cannot copy.
#include "velmora/preparer.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../client/src/proof.h"
#include "cache/huge_pages.hpp"
#include "fd.hpp"
#include "huge_page_layout.hpp"
#include "image.hpp"
#include "reloc_list.hpp"
#include "text_units.hpp"
#include "support/run_program.hpp"

namespace velmora::preparer {
namespace {

// The shift gives 2,097,152 bytes, the size of an x86-64 huge page. The layout tests take offsets
// and addresses modulo this value.
constexpr std::uint64_t kTwoMiB = 2 << 20;
using Bytes = std::vector<unsigned char>;

// A file that cannot be opened yields no bytes and no failure here. The error then shows when the
// bytes are read as an image, so callers assert has_value() before using the tables.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The descriptor closes on exec, which is why probe() makes a duplicate for its child. Without
// MFD_ALLOW_SEALING, a memory file refuses every later seal.
Fd memory_file(const char* name) { return Fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

// Empty input skips the write and leaves a file of length zero, which the "empty" damage case
// needs. A short write marks the test as failed but still returns the descriptor. pwrite leaves
// the file position at 0.
Fd memory_file_with(const Bytes& bytes) {
  Fd fd = memory_file("library");
  if (!bytes.empty() && ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "cannot fill a memory file";
  return fd;
}

// The size comes from fstat and the bytes from pread, so the file position doesn't matter and
// isn't changed. Holes in a copy read back as zeros.
Bytes contents_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  Bytes bytes(static_cast<std::size_t>(st.st_size));
  if (!bytes.empty() && ::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "cannot read a memory file back";
  return bytes;
}

// Besides checking the reported size, tests use this to show that a refused copy left its output
// at length zero.
std::uint64_t size_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return static_cast<std::uint64_t>(st.st_size);
}

// dlopen wants a path and a memory file has none in the file system. This name works only while
// the descriptor is open in the process that resolves it, since /proc/self means the reader.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The output descriptor is kept even when the result is a refusal, so that a test can check that
// nothing was written to it.
struct Copy {
  std::expected<Prepared, Refusal> result;
  Fd fd;
};

// The output is always a new, empty memory file named "copy". That name matters:
// huge_mapped_text_kib looks for "memfd:copy" among the mappings. With default options no seed is
// set, so two calls on a library that can be randomized give different copies.
Copy prepare(int library, const Options& options = {}) {
  Fd output = memory_file("copy");
  auto result = prepare_copy(library, output.get(), options);
  return {std::move(result), std::move(output)};
}

// The library's descriptor closes on return, so whatever a test does with the copy afterwards
// shows that the copy stands on its own. A failed open is recorded as a test failure, and the
// preparer is still called.
Copy prepare_path(const std::string& path, const Options& options = {}) {
  Fd library(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!library) ADD_FAILURE() << "cannot open " << path;
  return prepare(library.get(), options);
}

// A library's or a copy's bytes and the tables read from them.
class ReadImage {
 public:
  // The image is read from the member bytes_, not from the parameter, which has been moved from by
  // then.
  explicit ReadImage(Bytes bytes) : bytes_(std::move(bytes)), image_(read_image(bytes_)) {}
  // With copying deleted and no move declared, an object stays where it was built. library_image
  // and copy_image can still return one by value, because a returned temporary is constructed
  // directly in the caller's variable.
  ReadImage(const ReadImage&) = delete;
  ReadImage& operator=(const ReadImage&) = delete;

  bool has_value() const { return image_.has_value(); }
  const Refusal& error() const { return image_.error(); }
  // Both dereferencing operators need a successful read and error() needs a failed one, so tests
  // assert has_value() before they reach for the tables.
  const Image& operator*() const { return *image_; }
  const Image* operator->() const { return &*image_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  // Members are initialized in the order they are declared, so bytes_ has to stay above image_.
  // Swapped, read_image would run on a vector that is not yet constructed.
  Bytes bytes_;
  Outcome<Image> image_;
};

ReadImage library_image(const std::string& path) { return ReadImage(read_file(path)); }
ReadImage copy_image(const Copy& copy) { return ReadImage(contents_of(copy.fd.get())); }

// This is the read callback handed to the proof functions. The context is the address of an int
// holding the descriptor, so that int must outlive the proof_io. Tests therefore keep copy_fd and
// file_fd as named locals instead of passing get() directly.
long read_through(void* ctx, void* buf, unsigned long n, long long offset) {
  return ::pread(*static_cast<int*>(ctx), buf, n, offset);
}

// The libraries a plain copy is made of in these tests: the case library
// built without its relocations kept, and the system's zlib.
struct Library {
  const char* name;
  std::string path;
};

// The case library is always entry 0 and zlib, where readable, is entry 1. Tests that need zlib
// check for fewer than two entries and skip. The loop stops at the first path found, so zlib is
// listed at most once.
std::vector<Library> plain_libraries() {
  std::vector<Library> libraries = {{"case library", VELMORA_PREPARER_CASE_PLAIN}};
  for (const char* zlib : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"})
    if (::access(zlib, R_OK) == 0) {
      libraries.push_back({"zlib", zlib});
      break;
    }
  return libraries;
}

// A missing section gives an empty span, the same as an empty section does. Two empty spans
// compare equal, so callers that compare build IDs first check that the library's own is not
// empty.
std::span<const unsigned char> section_bytes(const Image& image, const char* name) {
  for (std::size_t i = 0; i < image.sections.size(); ++i)
    if (image.section_name(i) == name) return image.contents(i);
  return {};
}

// The test reads the library and its copy back through the same reader and compares them table by
// table, then checks the relocation list, the disk space used and the client's proofs. It runs
// once for each library that is present.
TEST(Preparer, PlainCopyIsLaidOutForHugePagesWithEveryByteAndHeaderKept) {
  for (const Library& library : plain_libraries()) {
    SCOPED_TRACE(library.name);
    const ReadImage from = library_image(library.path);
    const Bytes& original = from.bytes();
    ASSERT_TRUE(from.has_value()) << from.error().reason;
    Copy copy = prepare_path(library.path);
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    EXPECT_EQ(copy.result->kind, CopyKind::Plain);
    // A plain copy has to say why it was not randomized; a randomized one leaves this text empty.
    EXPECT_FALSE(copy.result->plain_reason.empty());
    EXPECT_EQ(copy.result->size, size_of(copy.fd.get()));
    const ReadImage to = copy_image(copy);
    const Bytes& bytes = to.bytes();
    ASSERT_TRUE(to.has_value()) << "the copy is not a library the preparer reads: " << to.error().reason;

    // The loaded segments keep their addresses and bytes; each lies at an
    // offset congruent to its address modulo 2 MiB, aligned so.
    ASSERT_EQ(to->segments.size(), from->segments.size());
    // Each pair holds the first and last 2 MiB block of the file that a segment touches, both
    // inclusive.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> text_blocks, written_blocks;
    std::uint64_t loaded_end = 0;
    for (std::size_t i = 0; i < from->segments.size(); ++i) {
      const Elf64_Phdr& a = from->segments[i];
      const Elf64_Phdr& b = to->segments[i];
      EXPECT_EQ(a.p_type, b.p_type);
      EXPECT_EQ(a.p_vaddr, b.p_vaddr);
      EXPECT_EQ(a.p_filesz, b.p_filesz);
      EXPECT_EQ(a.p_memsz, b.p_memsz);
      EXPECT_EQ(a.p_flags, b.p_flags);
      // The other program headers must keep their addresses, sizes and flags too, but only loaded
      // segments are mapped, so the alignment and offset rules below apply to them alone.
      if (b.p_type != PT_LOAD) continue;
      EXPECT_EQ(b.p_align, kTwoMiB) << "segment " << i;
      // A file block can be mapped as a huge page only where its offset and its address agree
      // modulo 2 MiB. An address of 0x704e10, for example, needs a file offset whose remainder is
      // 0x104e10.
      EXPECT_EQ(b.p_offset % kTwoMiB, b.p_vaddr % kTwoMiB) << "segment " << i;
      // The segment at offset 0 begins with the ELF header and the program headers, which differ
      // in the copy because offsets and alignments changed. They are left out of the comparison:
      // with nine program headers that is 64 + 9 * 56 = 568 bytes.
      const std::size_t header = b.p_offset == 0 ? sizeof(Elf64_Ehdr) + from->segments.size() * sizeof(Elf64_Phdr) : 0;
      EXPECT_TRUE(std::equal(original.begin() + a.p_offset + header, original.begin() + a.p_offset + a.p_filesz,
                             bytes.begin() + b.p_offset + header))
          << "segment " << i << "'s bytes changed";
      // The last block is taken from the last byte, hence the minus 1. A segment at 0x1ff000 of
      // 0x2000 bytes ends at byte 0x200fff and so spans blocks 0 to 1.
      const std::pair blocks{b.p_offset / kTwoMiB, (b.p_offset + b.p_filesz - 1) / kTwoMiB};
      if (b.p_flags & PF_X) text_blocks.push_back(blocks);
      if (b.p_flags & PF_W) written_blocks.push_back(blocks);
      loaded_end = std::max(loaded_end, b.p_offset + b.p_filesz);
    }
    // Without at least one text and one writable segment the loops below would compare nothing and
    // pass.
    ASSERT_FALSE(text_blocks.empty());
    ASSERT_FALSE(written_blocks.empty());
    for (auto text : text_blocks)
      for (auto written : written_blocks)
        EXPECT_TRUE(text.second < written.first || written.second < text.first)
            << "a writable segment shares a 2 MiB block of the file with text";

    // Every section is where its header says, with its bytes; the build ID
    // is the library's.
    ASSERT_EQ(to->sections.size(), from->sections.size());
    for (std::size_t i = 0; i < from->sections.size(); ++i) {
      SCOPED_TRACE(std::string(from->section_name(i)));
      // The headers are taken by value so their offsets can be cleared. What remains, including
      // name, address, size, links and alignment, must then match byte for byte.
      Elf64_Shdr a = from->sections[i], b = to->sections[i];
      auto left = from->contents(i), right = to->contents(i);
      EXPECT_TRUE(std::equal(left.begin(), left.end(), right.begin(), right.end()));
      a.sh_offset = b.sh_offset = 0;
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "a section header changed beyond its offset";
    }
    auto build_id = section_bytes(*from, ".note.gnu.build-id");
    // Checked before the comparison, since a library without a build ID would match a copy without
    // one and prove nothing.
    EXPECT_FALSE(build_id.empty());
    auto kept = section_bytes(*to, ".note.gnu.build-id");
    EXPECT_TRUE(std::equal(build_id.begin(), build_id.end(), kept.begin(), kept.end()));

    // The list lies after every loaded segment, and maps every address to itself.
    EXPECT_GE(copy.result->reloc_list_offset, loaded_end);
    // The span runs from the list's offset to the end of the file, so decoding also shows that
    // nothing follows the list.
    auto layout = decode_reloc_list(std::span(bytes).subspan(copy.result->reloc_list_offset));
    ASSERT_TRUE(layout.has_value()) << layout.error().reason;
    EXPECT_FALSE(layout->randomized);
    EXPECT_TRUE(layout->units.empty());
    // Address 0 is the very start of the image, and the other address lies 5 bytes into the second
    // loaded segment. With no units in the list, symbolize must return both unchanged.
    for (std::uint64_t address : {std::uint64_t{0}, from->segments[from->loads[1]].p_vaddr + 5}) {
      auto symbolized = symbolize(copy.fd.get(), address);
      ASSERT_TRUE(symbolized.has_value()) << symbolized.error().reason;
      EXPECT_EQ(*symbolized, address);
    }

    // The padding is holes: the copy allocates about as much as the library.
    struct stat st {};
    ASSERT_EQ(::fstat(copy.fd.get(), &st), 0);
    // The copy must be longer than 2 MiB, so that there is padding to judge, while the blocks
    // really allocated stay near the library's size. st_blocks counts units of 512 bytes, and 128
    // KiB is allowed on top for headers, the list and partly filled pages.
    EXPECT_GT(copy.result->size, kTwoMiB);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, original.size() + 128 * 1024)
        << "the copy's padding was written";

    // The client library's proofs pass, with the library's soname.
    int copy_fd = copy.fd.get();
    Fd file(::open(library.path.c_str(), O_RDONLY | O_CLOEXEC));
    int file_fd = file.get();
    proof_io copy_io{read_through, &copy_fd}, file_io{read_through, &file_fd};
    proof_object copy_object{}, file_object{};
    const char* reason = nullptr;
    ASSERT_EQ(proof_read(&copy_io, size_of(copy_fd), &copy_object, &reason), PROOF_OK) << reason;
    ASSERT_EQ(proof_read(&file_io, original.size(), &file_object, &reason), PROOF_OK) << reason;
    // The copy must have a soname at all before comparing it with the library's says anything.
    EXPECT_NE(copy_object.soname, PROOF_NO_STRING);
    EXPECT_EQ(proof_same_soname(&copy_io, &copy_object, &file_io, &file_object, &reason), PROOF_OK) << reason;
  }
}

// Eight made-up units lie end to end from 0x1000, and order_units is run on them with several
// seeds and two limits. Each result is checked for alignment, overlap, bounds and its address map.
// A last part makes the units too demanding to fit.
TEST(UnitOrder, EveryUnitPlacedOnceAlignedWithinTheLimitAndTheSameForOneSeed) {
  Text text;
  text.start = 0x1000;
  std::uint64_t at = text.start;
  std::vector<Unit> units;
  // The sizes add up to 0x173, so the text ends at 0x1173. Only the last size is no multiple of
  // 16, so only that unit needs padding when another follows it.
  for (std::uint64_t size : {0x40, 0x10, 0x30, 0x20, 0x50, 0x10, 0x60, 0x13}) {
    units.push_back({at, size, 16, "unit"});
    at += size;
  }
  text.end = at;
  struct Case {
    const char* name;
    std::uint64_t slack;  // beyond .text's end
    bool kept_last;       // the last unit, 0x13 long, must then go last
  };
  // If the 0x13-byte unit goes anywhere but last it takes 0x20 bytes, and the text ends at 0x1180.
  // A slack of 1 gives a limit of 0x1174, which forbids that; a slack of 16 gives 0x1183, which
  // allows it.
  for (const Case& c : {Case{"no room after .text", 1, true}, Case{"room for the last unit's padding", 16, false}}) {
    SCOPED_TRACE(c.name);
    text.limit = text.end + c.slack;
    std::vector<std::uint64_t> first;
    // Seed 1 comes first and last, with other seeds between, so the final round shows that an
    // order depends on its seed and not on earlier calls.
    for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 1ULL}) {
      auto order = order_units(units, text, seed);
      ASSERT_TRUE(order.has_value()) << order.error().reason;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;
      for (std::size_t k = 0; k < units.size(); ++k) {
        EXPECT_EQ(order->placed[k] % 16, 0u);
        // An address inside a unit must keep its distance from the unit's start. An offset of 3
        // lies inside every unit, as the smallest has 16 bytes.
        EXPECT_EQ(order->map(units[k].start + 3), order->placed[k] + 3);
        placed.emplace_back(order->placed[k], order->placed[k] + units[k].size);
      }
      // Sorted by new start, neighbours are enough to find an overlap: each unit must end at or
      // before the start of the next.
      std::sort(placed.begin(), placed.end());
      EXPECT_GE(placed.front().first, text.start);
      EXPECT_LE(placed.back().second, text.limit);
      for (std::size_t k = 1; k < placed.size(); ++k) EXPECT_LE(placed[k - 1].second, placed[k].first) << "units overlap";
      if (c.kept_last) {
        EXPECT_EQ(order->placed.back(), units.back().start);
      }
      // The end of .text belongs to no unit but may still be referred to, for instance as an end
      // marker, so it has a mapping of its own.
      EXPECT_EQ(order->map(text.end), order->new_end);
      EXPECT_EQ(order->map(0x500), 0x500u) << "an address outside .text moved";
      // The first round with seed 1 stores its order, and the later one must equal it.
      if (seed == 1 && first.empty()) {
        first = order->placed;
      } else if (seed == 1) {
        EXPECT_EQ(order->placed, first) << "one seed gave two orders";
      }
    }
  }
  // Units that cannot fit even with the last kept last are refused.
  units[3].alignment = 64;
  units[3].start += 8;
  text.limit = text.end;
  bool refused = false;
  // Whether the units fit can depend on the order drawn, so up to twenty seeds are tried and one
  // refusal is enough. The refusal must name the lack of room and not some other cause.
  for (std::uint64_t seed = 0; seed < 20 && !refused; ++seed) {
    auto order = order_units(units, text, seed);
    if (!order) {
      refused = true;
      EXPECT_NE(order.error().reason.find("its functions do not fit in .text once each is aligned"), std::string::npos)
          << order.error().reason;
    }
  }
  EXPECT_TRUE(refused);
}

// The test builds an image by hand with headers only and no file bytes, and checks the placement
// computed from them. That covers layouts that the test libraries may not have.
TEST(HugePageLayout, EverySegmentCongruentToItsAddressAndWritableOnesApartFromText) {
  // A library whose file offsets lie far from its addresses: a large text,
  // and data whose address is 2 MiB and some past its offset; linked for
  // 4 KiB pages, and for pages larger than 2 MiB (-z max-page-size), of
  // which the copy keeps only what 2 MiB pages need.
  for (const std::uint64_t page : {std::uint64_t{0x1000}, std::uint64_t{0x400000}}) {
    SCOPED_TRACE(page);
    Image image;
    // Builds one loaded segment whose size in memory equals its size in the file; the data
    // segment's memory size is raised afterwards.
    auto load = [&](std::uint32_t flags, std::uint64_t offset, std::uint64_t address, std::uint64_t size) {
      Elf64_Phdr p{};
      p.p_type = PT_LOAD;
      p.p_flags = flags;
      p.p_offset = offset;
      p.p_vaddr = p.p_paddr = address;
      p.p_filesz = p.p_memsz = size;
      p.p_align = page;
      return p;
    };
    // The data segment's offset 0x303e10 leaves 0x103e10 modulo 2 MiB while its address leaves
    // 0x104e10, so it cannot stay at its old offset. The text reaches from 0x1000 to 0x301123 and
    // so touches two blocks of 2 MiB.
    image.segments = {load(PF_R, 0, 0, 0x500), load(PF_R | PF_X, 0x1000, 0x1000, 0x300123),
                      load(PF_R, 0x302000, 0x502000, 0x1000), load(PF_R | PF_W, 0x303e10, 0x704e10, 0x300)};
    // The data segment takes more memory than file bytes, as one with zero-filled variables does.
    // Its place in the file must follow from the file size.
    image.segments[3].p_memsz = 0x5000;
    // The RELRO header covers the first 0x100 bytes of the data segment. It is added to the
    // segments but not to the loads, because it describes bytes that another segment already
    // carries.
    Elf64_Phdr relro{};
    relro.p_type = PT_GNU_RELRO;
    relro.p_offset = 0x303e10;
    relro.p_filesz = 0x100;
    image.segments.push_back(relro);
    image.loads = {0, 1, 2, 3};
    image.header.e_phoff = sizeof(Elf64_Ehdr);
    // The second argument is the length of the relocation list in bytes, so the file must end
    // exactly 100 bytes after the list begins.
    const Placement placement = place_for_huge_pages(image, 100);

    std::uint64_t end = 0;
    for (std::size_t k : image.loads) {
      const Elf64_Phdr& p = placement.segments[k];
      SCOPED_TRACE(k);
      EXPECT_EQ(p.p_offset % kTwoMiB, p.p_vaddr % kTwoMiB);
      EXPECT_EQ(p.p_align, kTwoMiB);
      // The loaded segments are visited in order, so comparing with the previous end rules out any
      // overlap and also keeps them in the same order in the file.
      EXPECT_GE(p.p_offset, end) << "segments overlap in the file";
      end = p.p_offset + p.p_filesz;
    }
    const Elf64_Phdr& text = placement.segments[1];
    const Elf64_Phdr& data = placement.segments[3];
    // The writable segment has to begin in a later block than the one holding the last byte of
    // text. Otherwise one huge page of the file would hold both.
    EXPECT_GT(data.p_offset / kTwoMiB, (text.p_offset + text.p_filesz - 1) / kTwoMiB);
    EXPECT_EQ(placement.segments[4].p_offset, data.p_offset) << "RELRO moves with its segment";
    EXPECT_EQ(placement.phoff, sizeof(Elf64_Ehdr));
    // There is one move for each loaded segment and none for RELRO, whose bytes travel with the
    // data segment. Each move goes from the library's offset to the copy's.
    ASSERT_EQ(placement.moves.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(placement.moves[k].from, image.segments[k].p_offset);
      EXPECT_EQ(placement.moves[k].to, placement.segments[k].p_offset);
    }
    EXPECT_GE(placement.reloc_list_offset, end);
    EXPECT_EQ(placement.size, placement.reloc_list_offset + 100);
  }
}

TEST(Preparer, PlainCopyOfZlibLoadsAndRuns) {
  auto libraries = plain_libraries();
  if (libraries.size() < 2) GTEST_SKIP() << "the system's zlib (libz.so.1) is not installed here";
  Copy copy = prepare_path(libraries[1].path);
  ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
  // The installed zlib is expected to carry no relocation sections for its text, and without them
  // the preparer can only copy it as it is.
  EXPECT_EQ(copy.result->plain_reason, "no relocations kept");
  // The loader opens the memory file by its /proc path. RTLD_NOW binds every symbol at once, and
  // RTLD_LOCAL keeps the copy's symbols from serving other libraries in the test process.
  void* handle = ::dlopen(proc_path(copy.fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto version = reinterpret_cast<const char* (*)()>(::dlsym(handle, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  // Two functions are called, so the copy's code really runs and is not merely mapped.
  // compressBound gives an upper bound for compressed output, which for 1000 bytes is above 1000.
  EXPECT_EQ(std::strncmp(version(), "1.", 2), 0);
  auto compress_bound = reinterpret_cast<unsigned long (*)(unsigned long)>(::dlsym(handle, "compressBound"));
  ASSERT_NE(compress_bound, nullptr);
  EXPECT_GT(compress_bound(1000), 1000u);
  ::dlclose(handle);
}

// The kilobytes that huge pages map of the mappings of `path` that are
// executable, from /proc/self/smaps.
long huge_mapped_text_kib(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool text = false;
  for (std::string line; std::getline(smaps, line);) {
    // A line that opens a mapping starts with an address range such as "7f00-7f10 r-xp". A
    // hexadecimal first character alone is not enough, because "AnonHugePages:" starts with an A;
    // a dash before the first space tells the two apart.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
        line.find('-') < line.find(' ')) {
      // The flag holds for all the detail lines that follow, until the next mapping opens and sets
      // it anew.
      text = line.find(" r-xp ") != std::string::npos && line.find(name) != std::string::npos;
    } else if (text && line.starts_with("ShmemPmdMapped:")) {
      // The label is 15 characters long. stol skips the spaces after it and stops at the unit,
      // which is kB.
      total += std::stol(line.substr(15));
    }
  }
  return total;
}

TEST(Preparer, PlainCopyOfLibLLVMHasItsTextMappedInHugePagesByTheLoader) {
  const char* llvm = "/usr/lib/llvm-19/lib/libLLVM.so.19.1";
  if (::access(llvm, R_OK) != 0) GTEST_SKIP() << llvm << " is not installed here";
  Copy copy = prepare_path(llvm);
  ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
  // The copy's pages are gathered into huge pages before anything maps it, so the loader's own
  // mapping can pick them up. A kernel that cannot do this skips the test.
  auto collapsed = cache::collapse_into_huge_pages(copy.fd.get(), copy.result->size);
  if (!collapsed) GTEST_SKIP() << "this kernel holds no memory file in huge pages: " << collapsed.error().message();
  // Loaded in a child, so that libLLVM's constructors run elsewhere.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status: 2 when the copy does not load, 3 when no huge page
  // maps its text, 0 otherwise. It leaves by _exit, so neither exit handlers nor the test
  // framework's reporting run a second time. The threshold of 2048 KiB is one huge page.
  if (child == 0) {
    void* handle = ::dlopen(proc_path(copy.fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) ::_exit(2);
    ::_exit(huge_mapped_text_kib("memfd:copy") >= 2048 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, for instance in a library constructor, has no exit status, so that
  // is ruled out before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the copy does not load";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no 2 MiB mapping of the copy's text";
}

// Runs the probe on a copy, in a process of its own that inherits it.
test::Outcome probe(int copy) {
  // F_DUPFD picks the lowest free descriptor from 100 up and does not set close-on-exec, so the
  // probe inherits it. The number is the same in the child, where /proc/self then means the probe
  // itself. The duplicate closes when this function returns, after the probe has ended.
  Fd inherited(::fcntl(copy, F_DUPFD, 100));
  if (!inherited) ADD_FAILURE() << "cannot pass the copy on";
  return test::run_program(VELMORA_PREPARER_PROBE, {"/proc/self/fd/" + std::to_string(inherited.get())});
}

// This is the baseline for the randomized copies: the same probe must pass when only the file
// layout has changed.
TEST(Preparer, PlainCopyOfTheCaseLibraryPassesItsProbe) {
  Copy copy = prepare_path(VELMORA_PREPARER_CASE_PLAIN);
  ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
  EXPECT_EQ(copy.result->kind, CopyKind::Plain);
  auto outcome = probe(copy.fd.get());
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "ok\n");
}

// The value of each function symbol of .symtab, by name.
std::vector<std::pair<std::string, std::uint64_t>> functions_of(const Image& image) {
  // The result keeps the symbol table's order, and a name can occur more than once.
  // AtMostOneFunctionInTwentyStaysWhereItWas relies on that order when it compares a library and
  // its copy index by index.
  std::vector<std::pair<std::string, std::uint64_t>> functions;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type != SHT_SYMTAB) continue;
    auto symbols = image.contents(i);
    // For a symbol table, sh_link is the index of the string table that its names point into.
    const Elf64_Shdr& strings = image.sections[image.sections[i].sh_link];
    for (std::size_t n = 0; n < symbols.size() / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym sym;
      // Entries are copied out because the file's bytes carry no promise of alignment for the
      // struct.
      std::memcpy(&sym, symbols.data() + n * sizeof sym, sizeof sym);
      // Undefined functions have no address in this library. IFUNC symbols have a type of their
      // own, so case_answer is not in the result.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      functions.emplace_back(reinterpret_cast<const char*>(image.bytes.data() + strings.sh_offset + sym.st_name),
                             sym.st_value);
    }
  }
  return functions;
}

// The first match wins. A missing name fails the test but returns 0 and lets it run on, so later
// failures may only follow from this one.
std::uint64_t function_address(const Image& image, const std::string& name) {
  for (auto& [n, value] : functions_of(image))
    if (n == name) return value;
  ADD_FAILURE() << "no function " << name;
  return 0;
}

// Fixing the seed makes a failure repeatable. Passing false for prove leaves out the preparer's
// proof, which some tests do on purpose to show what would go wrong without it.
Options seeded(std::uint64_t seed, bool prove = true) {
  Options options;
  options.seed = seed;
  options.prove = prove;
  return options;
}

// Each seed gives another order, and every one has to pass the probe's exceptions, jump table,
// thread-local variable, constructors and backtraces. The checks after that repeat, for moved
// code, what the plain copy test demands of the layout.
TEST(Randomized, CopiesOfSeveralSeedsPassTheProbe) {
  for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 77ULL, 0xdeadbeefULL}) {
    SCOPED_TRACE(seed);
    Copy copy = prepare_path(VELMORA_PREPARER_CASE, seeded(seed));
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    EXPECT_EQ(copy.result->kind, CopyKind::Randomized);
    // A reason is set only when the preparer fell back to a plain copy, so here it must be empty.
    EXPECT_TRUE(copy.result->plain_reason.empty());
    // The case library holds 120 generated functions besides its others, so a count below 100
    // would mean that many were tied together and could not move apart.
    EXPECT_GE(copy.result->units, 100u);
    EXPECT_GE(copy.result->bits, 500u);
    auto outcome = probe(copy.fd.get());
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "ok\n");

    // Laid out for huge pages as a plain copy is, with the library's build
    // ID and soname, and the client's proofs pass.
    const ReadImage from = library_image(VELMORA_PREPARER_CASE), to = copy_image(copy);
    const Bytes &original = from.bytes(), &bytes = to.bytes();
    ASSERT_TRUE(from.has_value() && to.has_value());
    for (std::size_t k : to->loads) {
      EXPECT_EQ(to->segments[k].p_align, kTwoMiB);
      EXPECT_EQ(to->segments[k].p_offset % kTwoMiB, to->segments[k].p_vaddr % kTwoMiB);
    }
    auto build_id = section_bytes(*from, ".note.gnu.build-id");
    auto kept = section_bytes(*to, ".note.gnu.build-id");
    EXPECT_FALSE(build_id.empty());
    EXPECT_TRUE(std::equal(build_id.begin(), build_id.end(), kept.begin(), kept.end()));
    int copy_fd = copy.fd.get();
    Fd file(::open(VELMORA_PREPARER_CASE, O_RDONLY | O_CLOEXEC));
    int file_fd = file.get();
    // Each proof_io keeps a pointer to its local descriptor variable, so both variables must stay
    // in scope until the last proof call.
    proof_io copy_io{read_through, &copy_fd}, file_io{read_through, &file_fd};
    proof_object copy_object{}, file_object{};
    const char* reason = nullptr;
    ASSERT_EQ(proof_read(&copy_io, bytes.size(), &copy_object, &reason), PROOF_OK) << reason;
    ASSERT_EQ(proof_read(&file_io, original.size(), &file_object, &reason), PROOF_OK) << reason;
    EXPECT_EQ(proof_same_soname(&copy_io, &copy_object, &file_io, &file_object, &reason), PROOF_OK) << reason;
  }
}

TEST(Randomized, AFreshSeedGivesAnotherCopyAndOneSeedTheSameBytes) {
  // Without a seed in the options, each call draws its own, so the two copies must differ. With
  // seed 42 given twice, the whole files must be equal, padding and relocation list included.
  Copy first = prepare_path(VELMORA_PREPARER_CASE);
  Copy second = prepare_path(VELMORA_PREPARER_CASE);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().reason;
  ASSERT_TRUE(second.result.has_value()) << second.result.error().reason;
  EXPECT_NE(contents_of(first.fd.get()), contents_of(second.fd.get()));
  Copy again = prepare_path(VELMORA_PREPARER_CASE, seeded(42));
  Copy once_more = prepare_path(VELMORA_PREPARER_CASE, seeded(42));
  ASSERT_TRUE(again.result.has_value() && once_more.result.has_value());
  EXPECT_EQ(contents_of(again.fd.get()), contents_of(once_more.fd.get()));
}

TEST(Randomized, AtMostOneFunctionInTwentyStaysWhereItWas) {
  const ReadImage from = library_image(VELMORA_PREPARER_CASE);
  ASSERT_TRUE(from.has_value());
  const auto before = functions_of(*from);
  // The bound below is a share, so it needs enough functions to mean something. With 120
  // functions, at most 6 may stay, since 6 * 20 = 120.
  ASSERT_GE(before.size(), 100u);
  for (std::uint64_t seed : {5ULL, 6ULL, 7ULL}) {
    SCOPED_TRACE(seed);
    Copy copy = prepare_path(VELMORA_PREPARER_CASE, seeded(seed));
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    const ReadImage to = copy_image(copy);
    ASSERT_TRUE(to.has_value()) << to.error().reason;
    const auto after = functions_of(*to);
    // Equal counts are needed because the loops below pair entry k of one table with entry k of
    // the other.
    ASSERT_EQ(after.size(), before.size());
    std::size_t stayed = 0;
    // The comparison adds 1 for each function whose address is the same in the library and the
    // copy.
    for (std::size_t k = 0; k < before.size(); ++k) stayed += before[k].second == after[k].second;
    EXPECT_LE(stayed * 20, before.size()) << stayed << " of " << before.size() << " functions stayed";
    // The result names each unit that kept its place.
    EXPECT_LE(copy.result->unmoved.size(), stayed);
    // Every function's copy address symbolizes to its library address.
    for (std::size_t k = 0; k < before.size(); ++k) {
      // This is the way back from a crash address in the copy to the library's own symbols, and it
      // must hold for each function and not just for a sample.
      auto symbolized = symbolize(copy.fd.get(), after[k].second);
      ASSERT_TRUE(symbolized.has_value()) << before[k].first << ": " << symbolized.error().reason;
      EXPECT_EQ(*symbolized, before[k].second) << before[k].first;
    }
  }
}

TEST(Randomized, LittleOfTheOriginalTextStaysAtItsPlace) {
  // Nothing of the original order stays executable: the copy's .text, 32
  // bytes at a time, is the library's at the same place only where a unit
  // kept its place (the last one at most) or by chance.
  const ReadImage from = library_image(VELMORA_PREPARER_CASE);
  Copy copy = prepare_path(VELMORA_PREPARER_CASE, seeded(3));
  ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
  const ReadImage to = copy_image(copy);
  ASSERT_TRUE(from.has_value() && to.has_value());
  auto before = section_bytes(*from, ".text"), after = section_bytes(*to, ".text");
  ASSERT_EQ(before.size(), after.size());
  // Addresses alone could change while old code stayed behind, so this test compares the bytes. An
  // incomplete block at the end is not counted, and at most one block in twenty may match.
  std::size_t same = 0, blocks = 0;
  for (std::size_t at = 0; at + 32 <= before.size(); at += 32, ++blocks)
    same += std::memcmp(before.data() + at, after.data() + at, 32) == 0;
  EXPECT_LE(same * 20, blocks) << same << " of " << blocks << " blocks of 32 bytes stayed";
}

TEST(Randomized, TwoFunctionsCalledWithoutARelocationMoveTogether) {
  const ReadImage from = library_image(VELMORA_PREPARER_CASE);
  ASSERT_TRUE(from.has_value());
  // The distance is unsigned. If the inner function lies below the outer one it wraps around, but
  // it wraps the same way in the copy, so equality still means that the two kept their distance.
  const std::uint64_t apart = function_address(*from, "case_pair_inner") - function_address(*from, "case_pair_outer");
  // The second round leaves the proof out and expects the opposite result. That shows it is the
  // proof that holds the pair together, and that the probe would notice a broken call.
  for (bool prove : {true, false}) {
    SCOPED_TRACE(prove ? "proven" : "not proven");
    Copy copy = prepare_path(VELMORA_PREPARER_CASE, seeded(11, prove));
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    const ReadImage to = copy_image(copy);
    ASSERT_TRUE(to.has_value());
    const std::uint64_t outer = function_address(*to, "case_pair_outer");
    const std::uint64_t inner = function_address(*to, "case_pair_inner");
    // Keeping the distance would be trivial if nothing had moved, so the pair must also have left
    // its old address.
    EXPECT_NE(outer, function_address(*from, "case_pair_outer")) << "the pair did not move";
    auto outcome = probe(copy.fd.get());
    if (prove) {
      EXPECT_EQ(inner - outer, apart);
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    } else {
      // Without the proof they move apart, and the call goes astray.
      EXPECT_NE(inner - outer, apart);
      EXPECT_NE(outcome.status, 0) << outcome.out;
    }
  }
}

TEST(Randomized, AFunctionThatRunsOnIntoTheNextMovesWithIt) {
  const ReadImage from = library_image(VELMORA_PREPARER_FALL_THROUGH);
  ASSERT_TRUE(from.has_value());
  // The first function has no jump at its end and simply continues into the second, so a gap of
  // any other size between them would run the wrong bytes.
  const std::uint64_t apart = function_address(*from, "case_fall_rest") - function_address(*from, "case_fall_entry");
  for (bool prove : {true, false}) {
    SCOPED_TRACE(prove ? "proven" : "not proven");
    Copy copy = prepare_path(VELMORA_PREPARER_FALL_THROUGH, seeded(5, prove));
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    const ReadImage to = copy_image(copy);
    ASSERT_TRUE(to.has_value());
    const std::uint64_t distance = function_address(*to, "case_fall_rest") - function_address(*to, "case_fall_entry");
    // Without the proof the two should part, but a given seed could place them side by side by
    // chance. The message says so, and another seed is then needed.
    if (prove) EXPECT_EQ(distance, apart);
    else EXPECT_NE(distance, apart) << "the seed keeps the two together even without the proof";
    // A call that does not return, at the end of its FDE, runs on into nothing.
    EXPECT_NE(function_address(*to, "case_fall_after") - function_address(*to, "case_fall_noreturn"),
              function_address(*from, "case_fall_after") - function_address(*from, "case_fall_noreturn"));
  }
}

TEST(Preparer, RequireRandomRefusesALibraryThatCanOnlyBeCopiedPlainly) {
  auto libraries = plain_libraries();
  if (libraries.size() < 2) GTEST_SKIP() << "the system's zlib (libz.so.1) is not installed here";
  Options options;
  // This option turns the fallback to a plain copy into a refusal. The message is the plain copy's
  // reason with the consequence added.
  options.require_random = true;
  Copy copy = prepare_path(libraries[1].path, options);
  ASSERT_FALSE(copy.result.has_value());
  EXPECT_EQ(copy.result.error().reason, "no relocations kept, so its order cannot be randomized");
  // The decision must fall before the first write, so the output is still empty.
  EXPECT_EQ(size_of(copy.fd.get()), 0u);
}

// A change to the case library's bytes, found through its own headers.
using Damage = std::function<void(Bytes&, const Image&)>;

// A refusal that names `reason` (`why` tells what its absence means) and
// leaves the output empty.
void expect_refused(const Copy& copy, const std::string& reason, const std::string& why = {}) {
  // A fatal assertion leaves only this helper and not the test that called it. Callers with more
  // to do wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
  ASSERT_FALSE(copy.result.has_value()) << why;
  EXPECT_NE(copy.result.error().reason.find(reason), std::string::npos) << copy.result.error().reason;
  EXPECT_EQ(size_of(copy.fd.get()), 0u) << "a refused copy was written";
}

// A damage to the case library and the reason its refusal names.
struct DamageCase {
  // The name appears in the trace of a failure, so a failing entry of a long table can be found.
  const char* name;
  Damage damage;
  // Only a part of the message is needed, since expect_refused searches for it. Addresses or names
  // that depend on the build can be left out.
  const char* reason;
};

// Each damaged copy of `library` (whose headers are `image`) is refused
// with its reason and nothing written.
void expect_each_refused(const Bytes& library, const Image& image, std::span<const DamageCase> cases) {
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the undamaged bytes, so damages never add up. The image also
    // describes the undamaged library, so its offsets are right for the fresh copy.
    Bytes bytes = library;
    c.damage(bytes, image);
    Fd input = memory_file_with(bytes);
    ASSERT_NO_FATAL_FAILURE(expect_refused(prepare(input.get()), c.reason));
  }
}

template <typename T>
void patch_entry(Bytes& bytes, const Image& image, const char* section, std::size_t index,
                 const std::function<void(T&)>& change) {
  // Finds the first section of that name, copies one entry out, lets the callback change it and
  // writes it back. The index is not checked against the section's size, so the caller must pass
  // one that exists. T has to be written out at the call, because it cannot be deduced from a
  // lambda.
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.section_name(i) != section) continue;
    T entry;
    const std::uint64_t at = image.sections[i].sh_offset + index * sizeof(T);
    std::memcpy(&entry, bytes.data() + at, sizeof entry);
    change(entry);
    std::memcpy(bytes.data() + at, &entry, sizeof entry);
    return;
  }
  // A missing section fails the test here; otherwise the undamaged library would be prepared and
  // the failure would look like a missing refusal.
  ADD_FAILURE() << "no section " << section;
}

// The index of a defined function in .dynsym.
std::size_t defined_function(const Image& image) {
  // The index counts from the start of .dynsym, as patch_entry expects. An undefined function
  // would not do, because the damages change an address or a size that is checked against the
  // function's section.
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type != SHT_DYNSYM) continue;
    auto symbols = image.contents(i);
    for (std::size_t n = 0; n < symbols.size() / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + n * sizeof sym, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF) return n;
    }
  }
  ADD_FAILURE() << "no defined function in .dynsym";
  return 0;
}

// Each case changes a few bytes of a valid library and names the message that must follow. The
// cases go from the ELF header through segments, relocations and symbols to section headers, so a
// check that is dropped shows up under its own name.
TEST(Preparer, BadInputIsRefusedWithItsReasonAndNothingWritten) {
  const ReadImage image = library_image(VELMORA_PREPARER_CASE);
  ASSERT_TRUE(image.has_value()) << image.error().reason;
  const DamageCase cases[] = {
      {"cut inside its header", [](Bytes& b, const Image&) { b.resize(40); }, "the file ends inside its ELF header"},
      {"cut inside its segments", [](Bytes& b, const Image&) { b.resize(b.size() / 3); }, "beyond the end of the file"},
      {"empty", [](Bytes& b, const Image&) { b.clear(); }, "not an ELF file"},
      {"not ELF", [](Bytes& b, const Image&) { std::memcpy(b.data(), "#!/bin/sh\n", 10); }, "not an ELF file"},
      {"another machine's", [](Bytes& b, const Image&) { b[18] = EM_AARCH64; b[19] = 0; },
       "an ELF object for another machine (e_machine 183), not x86-64"},
      {"32-bit", [](Bytes& b, const Image&) { b[EI_CLASS] = ELFCLASS32; }, "not a 64-bit little-endian ELF object"},
      {"an executable's", [](Bytes& b, const Image&) { b[16] = ET_EXEC; }, "not a shared object (e_type 2)"},
      {"a relocation out of range",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Rela>(b, i, ".rela.dyn", 0, [](Elf64_Rela& r) { r.r_offset = 0x7fff0000; });
       },
       "relocation 0 of section .rela.dyn lies outside the loaded segments (0x7fff0000)"},
      {"a kept relocation outside its section",
       [](Bytes& b, const Image& i) {
         // The linker keeps these relocations with addresses and not with offsets into the
         // section, and 0x10 lies below the start of .text.
         patch_entry<Elf64_Rela>(b, i, ".rela.text", 3, [](Elf64_Rela& r) { r.r_offset = 0x10; });
       },
       "relocation 3 of section .rela.text lies outside the section it applies to (0x10)"},
      {"a relocation of a symbol that does not exist",
       [](Bytes& b, const Image& i) {
         // Only the symbol number changes. The type is kept, so the refusal comes from the symbol
         // and not from an unknown type.
         patch_entry<Elf64_Rela>(b, i, ".rela.text", 0, [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(999999, ELF64_R_TYPE(r.r_info)); });
       },
       "relocation 0 of section .rela.text names a symbol that does not exist"},
      {"a symbol table that lies",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Sym>(b, i, ".dynsym", defined_function(i), [](Elf64_Sym& s) { s.st_value = 0x40000000; });
       },
       "lies outside its section (0x40000000)"},
      {"a symbol longer than its section",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Sym>(b, i, ".dynsym", defined_function(i), [](Elf64_Sym& s) { s.st_size = 0x40000000; });
       },
       "runs past the end of its section"},
      {"a section beyond the end",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Shdr>(b, i, "", 0, [](Elf64_Shdr&) {});
         Elf64_Shdr s;
         // The section header is reached through the file's own table: entry 5 starts 5 * 64 = 320
         // bytes after e_shoff.
         const std::uint64_t at = i.header.e_shoff + 5 * sizeof s;
         std::memcpy(&s, b.data() + at, sizeof s);
         // The section now starts exactly where the file ends, so even its first byte would be
         // missing.
         s.sh_offset = b.size();
         std::memcpy(b.data() + at, &s, sizeof s);
       },
       "section 5 lies beyond the end of the file"},
      {"a section's header in place of the null one",
       [](Bytes& b, const Image& i) {
         // Entry 0 of the table must be the null header, so a real section's header put there has
         // to be noticed.
         std::memcpy(b.data() + i.header.e_shoff, b.data() + i.header.e_shoff + 5 * sizeof(Elf64_Shdr),
                     sizeof(Elf64_Shdr));
       },
       "its first section header is not the null one"},
      {"a section over the program headers",
       [](Bytes& b, const Image& i) {
         for (std::size_t k = 0; k < i.sections.size(); ++k) {
           // .comment is not loaded, so moving it breaks no rule about addresses. What remains
           // wrong is that its bytes would lie on the program headers, which the copy rewrites.
           if (i.section_name(k) != ".comment") continue;
           Elf64_Shdr s;
           const std::uint64_t at = i.header.e_shoff + k * sizeof s;
           std::memcpy(&s, b.data() + at, sizeof s);
           s.sh_offset = i.header.e_phoff + 8;
           std::memcpy(b.data() + at, &s, sizeof s);
         }
       },
       ".comment lies over the ELF or program headers"},
      {"a function of .dynsym longer than in .symtab, into the next unit",
       [](Bytes& b, const Image& i) {
         // The size in .dynsym is stretched while .symtab stays right, so the case fails only if
         // both tables are used to find where functions overlap.
         patch_entry<Elf64_Sym>(b, i, ".dynsym", defined_function(i), [&](Elf64_Sym& s) {
           // To one byte past the next function that starts a unit.
           std::uint64_t next = UINT64_MAX;
           for (std::size_t k = 0; k < i.sections.size(); ++k) {
             if (i.sections[k].sh_type != SHT_SYMTAB) continue;
             auto symbols = i.contents(k);
             for (std::size_t n = 0; n < symbols.size() / sizeof(Elf64_Sym); ++n) {
               Elf64_Sym f;
               std::memcpy(&f, symbols.data() + n * sizeof f, sizeof f);
               // Only functions in the same section that start on a multiple of 16 count, so the
               // one found begins a unit of its own and is not an inner label.
               if (ELF64_ST_TYPE(f.st_info) == STT_FUNC && f.st_shndx == s.st_shndx && f.st_value > s.st_value &&
                   f.st_value % 16 == 0)
                 next = std::min<std::uint64_t>(next, f.st_value);
             }
           }
           // The extra byte makes the two overlap. With the function at 0x1000 and the next at
           // 0x1040, the size becomes 0x41 and covers the byte at 0x1040.
           s.st_size = next - s.st_value + 1;
         });
       },
       "overlapping symbols"},
      {"a section aligned beyond 2 MiB",
       [](Bytes& b, const Image& i) {
         Elf64_Shdr s;
         const std::uint64_t at = i.header.e_shoff + (i.sections.size() - 1) * sizeof s;
         std::memcpy(&s, b.data() + at, sizeof s);
         // The shift gives 0x10000000000, the value the message must show. It is far above the 2
         // MiB to which the copy aligns its segments.
         s.sh_addralign = std::uint64_t{1} << 40;
         std::memcpy(b.data() + at, &s, sizeof s);
       },
       "asks for an alignment the copy cannot keep (0x10000000000)"},
      {"overlapping segments",
       [](Bytes& b, const Image& i) {
         Elf64_Phdr p;
         const std::uint64_t at = i.header.e_phoff + i.loads[1] * sizeof p;
         std::memcpy(&p, b.data() + at, sizeof p);
         // The second loaded segment now starts at address 0 and no longer after the end of the
         // first.
         p.p_vaddr = p.p_paddr = 0;
         std::memcpy(b.data() + at, &p, sizeof p);
       },
       "loaded segments out of address order or overlapping"},
  };
  expect_each_refused(image.bytes(), *image, cases);
}

TEST(Randomized, GdbNamesTheMovedFunctionsInABacktrace) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/gdb on this machine";
  // gdb reads the object by its name, so the copy is a file of its own.
  std::string path = ::testing::TempDir() + "velmora_preparer_gdb_XXXXXX";
  // mkstemp writes the final name over the six X characters, so path must be a modifiable string
  // and holds the real name afterwards. The new file is empty, as prepare_copy requires of its
  // output.
  Fd file(::mkstemp(path.data()));
  ASSERT_TRUE(file) << "cannot make " << path;
  Fd library(::open(VELMORA_PREPARER_CASE, O_RDONLY | O_CLOEXEC));
  auto prepared = prepare_copy(library.get(), file.get(), seeded(9));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().reason;
  ASSERT_EQ(prepared->kind, CopyKind::Randomized);
  // The commands run in the order given. The breakpoint has to be allowed to wait, because the
  // probe loads the copy only after it has started. Start-up files and debuginfod are switched off
  // so that the user's settings and the network don't affect the output.
  auto outcome = test::run_program("/usr/bin/gdb", {"-nx", "-batch", "-ex", "set debuginfod enabled off", "-ex",
                                                    "set breakpoint pending on", "-ex", "break case_backtrace_inner",
                                                    "-ex", "run", "-ex", "bt", "--args", VELMORA_PREPARER_PROBE, path});
  ::unlink(path.c_str());
  // The search for the function's name starts at frame 0, so the message printed when the
  // breakpoint was set cannot satisfy it.
  const std::size_t inner = outcome.out.find("#0  0x");
  ASSERT_NE(inner, std::string::npos) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find(" in case_backtrace_inner () from ", inner), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("#1  0x"), std::string::npos) << outcome.out;
  // The outer function must be named at or after frame 1, which shows that gdb unwound through the
  // moved code with the copy's unwinding tables.
  EXPECT_NE(outcome.out.find(" in case_backtrace_outer () from ", outcome.out.find("#1  0x")), std::string::npos)
      << outcome.out;
}

// The index of a function's entry in .symtab (or the table of `type`), by
// name; -1 where the table has none.
std::size_t symtab_index(const Image& image, const char* name, std::uint32_t type = SHT_SYMTAB) {
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type != type) continue;
    auto symbols = image.contents(i);
    const Elf64_Shdr& strings = image.sections[image.sections[i].sh_link];
    for (std::size_t n = 0; n < symbols.size() / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + n * sizeof sym, sizeof sym);
      if (std::strcmp(reinterpret_cast<const char*>(image.bytes.data() + strings.sh_offset + sym.st_name), name) == 0)
        return n;
    }
  }
  // A function missing from .symtab is an error in the test. One missing from .dynsym is merely
  // not exported, so the caller gets -1 and decides.
  if (type == SHT_SYMTAB) ADD_FAILURE() << "no symbol " << name;
  return type == SHT_SYMTAB ? 0 : static_cast<std::size_t>(-1);
}

// The index in .rela.text of a call to a function of another library.
std::size_t call_to_another_library(const Image& image) {
  // Both section indexes are gathered first, since each relocation has to be looked up in the
  // symbol table to learn whether its target is defined here.
  std::size_t symtab = 0, rela = 0;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type == SHT_SYMTAB) symtab = i;
    if (image.section_name(i) == ".rela.text") rela = i;
  }
  auto entries = image.contents(rela);
  for (std::size_t n = 0; n < entries.size() / sizeof(Elf64_Rela); ++n) {
    Elf64_Rela r;
    std::memcpy(&r, entries.data() + n * sizeof r, sizeof r);
    Elf64_Sym sym;
    std::memcpy(&sym, image.contents(symtab).data() + ELF64_R_SYM(r.r_info) * sizeof sym, sizeof sym);
    // An undefined symbol with the type used for calls means that the target is in another
    // library, so the call goes through the PLT, outside .text. The first such entry is enough.
    if (ELF64_R_TYPE(r.r_info) == R_X86_64_PLT32 && sym.st_shndx == SHN_UNDEF) return n;
  }
  ADD_FAILURE() << "no call to another library";
  return 0;
}

// These libraries are well-formed enough to be read, but moving their code could not be shown to
// be right. Each damage takes away one fact that the proof needs, and the result must be a refusal
// and not a plain copy.
TEST(Randomized, WhatCannotBeProvenIsRefusedWithItsReasonAndNothingWritten) {
  const ReadImage image = library_image(VELMORA_PREPARER_CASE);
  ASSERT_TRUE(image.has_value()) << image.error().reason;
  const DamageCase cases[] = {
      {"a relocation of an unknown type",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Rela>(b, i, ".rela.text", 2, [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), 200); });
       },
       "a relocation of a type it does not know (200) in .rela.text"},
      {"overlapping symbols",
       [](Bytes& b, const Image& i) {
         // At 0x100 bytes the function would reach over the start of the one behind it, and then
         // it is unclear which unit those bytes belong to.
         patch_entry<Elf64_Sym>(b, i, ".symtab", symtab_index(i, "case_switch"), [](Elf64_Sym& s) { s.st_size = 0x100; });
       },
       "overlapping symbols (case_switch holds the start of "},
      {"bytes that do not decode",
       [](Bytes& b, const Image& i) {
         // The function's address is turned into a file offset through the executable section that
         // holds it. The byte 0x06 is no valid instruction in 64-bit mode, so decoding fails at
         // the function's first byte.
         const std::uint64_t at = function_address(i, "case_switch");
         for (const Elf64_Shdr& s : i.sections)
           if (s.sh_addr <= at && at < s.sh_addr + s.sh_size && (s.sh_flags & SHF_EXECINSTR)) b[s.sh_offset + (at - s.sh_addr)] = 0x06;
       },
       "bytes it cannot decode at "},
      {"an executable section it does not know",
       [](Bytes& b, const Image& i) {
         for (std::size_t n = 0; n < i.sections.size(); ++n)
           if (i.section_name(n) == ".fini") {
             const Elf64_Shdr& names = i.sections[i.header.e_shstrndx];
             // Only the name changes: character 4 of ".fini" is its last i, which turns it into
             // ".finx". The section's flags and contents stay, so it is still executable but no
             // longer one the preparer knows.
             b[names.sh_offset + i.sections[n].sh_name + 4] = 'x';
           }
       },
       "an executable section it does not know (.finx)"},
      {"a function that starts inside an instruction",
       [](Bytes& b, const Image& i) {
         // case_pair_long's movabs spans its bytes 10 to 20.
         const std::uint64_t inside = function_address(i, "case_pair_long") + 16;
         // The long function is shortened to 16 bytes so that it ends just where the other one
         // will start. Otherwise the overlap check would refuse the library first, for another
         // reason.
         patch_entry<Elf64_Sym>(b, i, ".symtab", symtab_index(i, "case_pair_long"), [](Elf64_Sym& s) { s.st_size = 16; });
         // The same size in .dynsym, which would else hold case_pair_inner's start.
         if (const std::size_t exported = symtab_index(i, "case_pair_long", SHT_DYNSYM); exported != std::size_t(-1))
           patch_entry<Elf64_Sym>(b, i, ".dynsym", exported, [](Elf64_Sym& s) { s.st_size = 16; });
         // The function now starts at byte 16, inside the long instruction, and is one byte long
         // so that it reaches into nothing else.
         patch_entry<Elf64_Sym>(b, i, ".symtab", symtab_index(i, "case_pair_inner"),
                                [&](Elf64_Sym& s) { s.st_value = inside; s.st_size = 1; });
       },
       "the function case_pair_inner starts inside an instruction"},
      {"a dynamic relocation of an unknown type",
       [](Bytes& b, const Image& i) {
         patch_entry<Elf64_Rela>(b, i, ".rela.dyn", 0, [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), 200); });
       },
       "a dynamic relocation of a type it does not know (200)"},
      {"a dynamic relocation in the text",
       [](Bytes& b, const Image& i) {
         const std::uint64_t at = function_address(i, "case_switch");
         // The loader would write to this address at run time. Moved code would then be changed in
         // the wrong place, so the preparer must not accept it.
         patch_entry<Elf64_Rela>(b, i, ".rela.dyn", 0, [&](Elf64_Rela& r) { r.r_offset = at; });
       },
       "a dynamic relocation in the text at "},
      {"text relocations",
       [](Bytes& b, const Image& i) {
         for (std::size_t n = 0; n < i.sections.size(); ++n) {
           if (i.sections[n].sh_type != SHT_DYNAMIC) continue;
           for (std::size_t k = 0; k < i.sections[n].sh_size / sizeof(Elf64_Dyn); ++k) {
             Elf64_Dyn d;
             std::memcpy(&d, b.data() + i.sections[n].sh_offset + k * sizeof d, sizeof d);
             // The first of the DT_NULLs that pad the table, the last left to end it.
             if (d.d_tag != DT_NULL) continue;
             // Turning one terminator into DT_TEXTREL announces that the loader will write to the
             // text, without shifting any other entry of the table.
             d.d_tag = DT_TEXTREL;
             std::memcpy(b.data() + i.sections[n].sh_offset + k * sizeof d, &d, sizeof d);
             break;
           }
         }
       },
       "text relocations (DT_TEXTREL)"},
      {"an .eh_frame_hdr of another version",
       [](Bytes& b, const Image& i) {
         for (std::size_t n = 0; n < i.sections.size(); ++n)
           if (i.section_name(n) == ".eh_frame_hdr") b[i.sections[n].sh_offset] = 2;
       },
       "an .eh_frame_hdr of a version it does not know"},
      {"an .eh_frame of another form",
       [](Bytes& b, const Image& i) {
         // The first CIE's augmentation, "zR", after its length, id and version.
         for (std::size_t n = 0; n < i.sections.size(); ++n)
           if (i.section_name(n) == ".eh_frame") b[i.sections[n].sh_offset + 9] = 'q';
       },
       "unwinding information (.eh_frame) of a form it does not know"},
      {"unwinding information that no relocation covers",
       [](Bytes& b, const Image& i) {
         for (std::size_t n = 0; n < i.sections.size(); ++n) {
           if (i.section_name(n) != ".rela.eh_frame") continue;
           // Every entry becomes a relocation that does nothing, while its place and symbol stay.
           // The unwinding records then still point into the text, but nothing says which fields
           // to adjust.
           for (std::size_t k = 0; k < i.sections[n].sh_size / sizeof(Elf64_Rela); ++k)
             patch_entry<Elf64_Rela>(b, i, ".rela.eh_frame", k,
                                     [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_NONE); });
         }
       },
       "that no relocation covers"},
      {"a call out of the text that no relocation covers",
       [](Bytes& b, const Image& i) {
         // Only this one entry is silenced. The call's bytes still hold a distance to a place
         // outside the text, which would be wrong after the move and would go unnoticed without
         // the check.
         patch_entry<Elf64_Rela>(b, i, ".rela.text", call_to_another_library(i),
                                 [](Elf64_Rela& r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_NONE); });
       },
       "outside the text, and no relocation says so"},
  };
  expect_each_refused(image.bytes(), *image, cases);
}

TEST(Randomized, APcRelativeFieldInTheTextThatNoInstructionHoldsIsRefused) {
  // The library holds a table of offsets between its instructions. Those fields depend on where
  // they lie, but they are not part of any instruction that could be adjusted.
  expect_refused(prepare_path(VELMORA_PREPARER_TEXT_TABLE, seeded(3)), "that is no instruction's operand",
                 "a table of offsets in the text was moved unchanged");
}

// A symbol's value in .symtab, whatever its type.
std::uint64_t symbol_address(const Image& image, const std::string& name) {
  // Unlike functions_of, this accepts symbols of any type, so it also finds data such as
  // case_self_table. Undefined entries are passed over because they have no address here.
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].sh_type != SHT_SYMTAB) continue;
    auto symbols = image.contents(i);
    const Elf64_Shdr& strings = image.sections[image.sections[i].sh_link];
    for (std::size_t n = 0; n < symbols.size() / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + n * sizeof sym, sizeof sym);
      if (sym.st_shndx != SHN_UNDEF &&
          name == reinterpret_cast<const char*>(image.bytes.data() + strings.sh_offset + sym.st_name))
        return sym.st_value;
    }
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// The 4 bytes at a loaded address, read through the section holding it.
std::int32_t read_field(const Image& image, std::uint64_t address) {
  for (const Elf64_Shdr& s : image.sections) {
    // Sections that are not loaded have no meaningful address, and those of type SHT_NOBITS have
    // no bytes in the file. All 4 bytes must lie in one section.
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || address < s.sh_addr || address + 4 > s.sh_addr + s.sh_size)
      continue;
    std::int32_t value;
    std::memcpy(&value, image.bytes.data() + s.sh_offset + (address - s.sh_addr), sizeof value);
    return value;
  }
  ADD_FAILURE() << "no section holds " << address;
  return 0;
}

TEST(Randomized, CodeAlignedAbove16BytesKeepsItsAlignmentOrIsRefused) {
  const ReadImage from = library_image(VELMORA_PREPARER_ALIGNED);
  ASSERT_TRUE(from.has_value());
  // A seed may end in a refusal, so the successful ones are counted. Without the check after the
  // loop, twelve refusals would pass the test without looking at a single copy.
  int randomized = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Copy copy = prepare_path(VELMORA_PREPARER_ALIGNED, seeded(seed));
    // The only refusal accepted is the one about alignment; any other reason fails the test.
    if (!copy.result) {
      EXPECT_NE(copy.result.error().reason.find("code in .text asks for 64-byte alignment, more than a fresh order keeps"),
                std::string::npos)
          << copy.result.error().reason;
      continue;
    }
    ++randomized;
    const ReadImage to = copy_image(copy);
    ASSERT_TRUE(to.has_value());
    // Every function keeps its address modulo the section's alignment.
    for (auto& [name, address] : functions_of(*from))
      EXPECT_EQ(function_address(*to, name) % 64, address % 64) << name;
  }
  EXPECT_GT(randomized, 0) << "no seed gave a randomized copy";
}

TEST(Randomized, ASelfRelativeTableAfterABaseInCodeKeepsBothReadings) {
  const ReadImage from = library_image(VELMORA_PREPARER_SELF_RELATIVE);
  ASSERT_TRUE(from.has_value());
  const std::uint64_t table = symbol_address(*from, "case_self_table");
  for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 4ULL, 5ULL}) {
    SCOPED_TRACE(seed);
    Copy copy = prepare_path(VELMORA_PREPARER_SELF_RELATIVE, seeded(seed));
    ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
    const ReadImage to = copy_image(copy);
    ASSERT_TRUE(to.has_value());
    // The table is data and stays in place while the functions it points to move, so its contents
    // have to change.
    ASSERT_EQ(symbol_address(*to, "case_self_table"), table);
    for (int k = 0; k < 4; ++k) {
      const std::uint64_t entry = table + 4 * static_cast<std::uint64_t>(k);
      // Read from its own place, as the code does, each entry reaches its function.
      EXPECT_EQ(entry + static_cast<std::uint64_t>(std::int64_t{read_field(*to, entry)}),
                function_address(*to, "case_self_" + std::to_string(k)))
          << "entry " << k;
    }
  }
}

TEST(Randomized, CodeThatRunsOtherwiseThanDecodedAndFieldsOfTwoReadingsAreRefused) {
  struct Case {
    const char* library;
    const char* reason;
  };
  // In the first library, control reaches a point inside what was decoded as one instruction. In
  // the second, a field can be read in two ways that need different values. Neither can be
  // adjusted with certainty, so both must be refused.
  for (const Case& c : {Case{VELMORA_PREPARER_HIDDEN_CALL, "inside an instruction as decoded"},
                        Case{VELMORA_PREPARER_SELF_RELATIVE_FAR, "one of them in the text"}}) {
    SCOPED_TRACE(c.library);
    ASSERT_NO_FATAL_FAILURE(expect_refused(prepare_path(c.library, seeded(3)), c.reason, "copied where it might run wrong"));
  }
}

TEST(Randomized, TextOfOneUnitIsCopiedPlainly) {
  // One unit has only one possible order, so even with a seed the result is a plain copy with its
  // reason. With require_random the same library is refused.
  Copy copy = prepare_path(VELMORA_PREPARER_ONE_UNIT, seeded(3));
  ASSERT_TRUE(copy.result.has_value()) << copy.result.error().reason;
  EXPECT_EQ(copy.result->kind, CopyKind::Plain);
  EXPECT_EQ(copy.result->plain_reason, "its text is one unit, which no order changes");
  Options options = seeded(3);
  options.require_random = true;
  Copy refused = prepare_path(VELMORA_PREPARER_ONE_UNIT, options);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().reason, "its text is one unit, which no order changes, so its order cannot be randomized");
}

TEST(Preparer, RefusesWhatIsNoFileAndAnOutputThatIsNotEmpty) {
  // A directory opens like a file for reading, so the preparer has to look at the type itself.
  Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Copy copy = prepare(directory.get());
  ASSERT_FALSE(copy.result.has_value());
  EXPECT_EQ(copy.result.error().reason, "a directory, not a library file");

  Fd library(::open(VELMORA_PREPARER_CASE, O_RDONLY | O_CLOEXEC));
  // The three bytes stand for something already written. The preparer must not write over or
  // append to an output that is not empty.
  Fd output = memory_file_with({1, 2, 3});
  auto result = prepare_copy(library.get(), output.get(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, "the output is not an empty regular file");
}

TEST(Preparer, SymbolizeRefusesWhatIsNoPreparedCopy) {
  Fd library(::open(VELMORA_PREPARER_CASE, O_RDONLY | O_CLOEXEC));
  // An ordinary library has no trailer at its end. Without this refusal, an address of the library
  // would come back as though it had been looked up.
  auto symbolized = symbolize(library.get(), 0x1000);
  ASSERT_FALSE(symbolized.has_value());
  EXPECT_EQ(symbolized.error().reason, "not a prepared copy: no relocation list at its end");
}

// Addresses of one copy are symbolized from one reading of its list: a
// unit's to its library address, one in the padding of the moved range
// refused with its reason, the others still answered. (The file is a list
// after some bytes, which is all that symbolize reads of a copy.)
TEST(Preparer, SymbolizeAnswersEachAddressAndRefusesOneInThePadding) {
  Layout layout;
  layout.randomized = true;
  layout.moved_start = 0x1000;
  layout.moved_end = 0x3000;
  // Each unit is its library address, its copy address and its size. In the copy the first covers
  // 0x1000 to 0x107f and the second 0x1100 to 0x113f, with padding between them.
  layout.units = {{0x2000, 0x1000, 0x80}, {0x1000, 0x1100, 0x40}};
  Bytes copy(0x200, 0);
  // The encoder is told the offset at which the list will lie, 0x200 here, so the list must be
  // appended at exactly that point.
  const Bytes list = encode_reloc_list(layout, copy.size());
  copy.insert(copy.end(), list.begin(), list.end());
  Fd file = memory_file_with(copy);
  // The first and third lie in units: 0x1010 becomes 0x2010, and 0x1120 becomes 0x1000 + 0x20 =
  // 0x1020. The second is in the padding. The last is outside the moved range and maps to itself.
  const std::uint64_t addresses[] = {0x1010, 0x1080, 0x1120, 0x5000};
  auto symbolized = symbolize(file.get(), addresses);
  // The outer result fails only when the list itself cannot be read. Each address then has a
  // result of its own, so one bad address does not cost the others theirs.
  ASSERT_TRUE(symbolized.has_value()) << symbolized.error().reason;
  ASSERT_EQ(symbolized->size(), 4u);
  const auto& found = *symbolized;
  ASSERT_TRUE(found[0].has_value() && found[2].has_value() && found[3].has_value());
  EXPECT_EQ(*found[0], 0x2010u);
  ASSERT_FALSE(found[1].has_value());
  EXPECT_EQ(found[1].error().reason, "0x1080 lies in the copy's padding, which holds no code of the library");
  EXPECT_EQ(*found[2], 0x1020u);
  EXPECT_EQ(*found[3], 0x5000u);
}

TEST(RelocList, MapsUnitsAndRefusesPaddingAndMalformedLists) {
  Layout layout;
  layout.randomized = true;
  layout.moved_start = 0x1000;
  layout.moved_end = 0x3000;
  // The first two units touch, while the third leaves a gap from 0x10c0 to 0x10ff. Their library
  // addresses are in another order, since only the copy addresses have to ascend.
  layout.units = {{0x2000, 0x1000, 0x80}, {0x1000, 0x1080, 0x40}, {0x1040, 0x1100, 0x10}};
  const Bytes list = encode_reloc_list(layout, 0x5000);
  ASSERT_EQ(list.size(), reloc_list_size(layout));
  // The trailer is read alone from the end of a file, together with the file's size, and gives
  // back where the list begins. Here the list is taken to lie at 0x5000.
  auto trailer = decode_reloc_list_trailer(std::span(list).last(kRelocListTrailerSize), 0x5000 + list.size());
  ASSERT_TRUE(trailer.has_value()) << trailer.error().reason;
  EXPECT_EQ(*trailer, 0x5000u);
  auto read = decode_reloc_list(list);
  ASSERT_TRUE(read.has_value()) << read.error().reason;
  EXPECT_TRUE(read->randomized);

  struct Address {
    std::uint64_t copy;
    std::optional<std::uint64_t> library;
  };
  // The addresses sit on the edges of units and of the moved range. 0x107f is the last byte of the
  // first unit and 0x1080 the first of the second. 0x2fff is still in the range and has no unit,
  // while 0x3000 and 0xfff lie outside and stay unchanged.
  const Address addresses[] = {{0x1000, 0x2000}, {0x107f, 0x207f}, {0x1080, 0x1000}, {0x10bf, 0x103f},
                               {0x10c0, std::nullopt}, {0x110f, 0x104f}, {0x1110, std::nullopt},
                               {0x2fff, std::nullopt}, {0x3000, 0x3000}, {0xfff, 0xfff}};
  for (const Address& a : addresses) {
    SCOPED_TRACE(a.copy);
    EXPECT_EQ(read->library_address(a.copy), a.library);
  }

  struct Broken {
    const char* name;
    std::size_t at;
    unsigned char value;
    const char* reason;
  };
  // Each entry changes one byte of a good list. The count becomes 4 where three units follow. The
  // last one reaches the second unit's copy address, as entries are 24 bytes long, and turns
  // 0x1080 into 0x1000, which collides with the first unit.
  const Broken broken[] = {
      {"magic", 0, 'X', "its relocation list has no header"},
      {"version", 8, 2, "a relocation list of version 2, not 1"},
      {"entry size", 12, 16, "entries of an unknown size"},
      {"count", 16, 4, "count does not match its length"},
      {"order", kRelocListHeaderSize + 24 + 8, 0x00, "out of order or overlap"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    Bytes damaged = list;
    damaged[b.at] = b.value;
    auto result = decode_reloc_list(damaged);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().reason.find(b.reason), std::string::npos) << result.error().reason;
  }
  // The start of the list is no trailer, so passing it as one must fail even though its length is
  // right.
  EXPECT_FALSE(decode_reloc_list_trailer(std::span(list).first(kRelocListTrailerSize), list.size()).has_value());
  Bytes far = list;
  // This is the highest byte of the eight-byte field that starts 16 bytes before the end. Setting
  // it to 0x7f makes the number far larger than the file, which the decoder must notice.
  far[far.size() - 16 + 7] = 0x7f;
  EXPECT_FALSE(decode_reloc_list_trailer(std::span(far).last(kRelocListTrailerSize), far.size()).has_value());
}

}  // namespace
}  // namespace velmora::preparer
