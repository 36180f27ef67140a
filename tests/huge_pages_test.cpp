// A finalized copy in huge pages: each whole 2 MiB of it in one, its bytes
// unchanged, the tail in small pages.
#include "cache/huge_pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cache/cached_binary.hpp"

namespace velmora::cache {
namespace {

// The kilobytes of the mapping at `start` that are mapped by huge pages
// ("ShmemPmdMapped" in /proc/self/smaps), -1 if the mapping is not found.
long huge_mapped_kib(const void* start) {
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with(head)) inside = true;
    else if (inside && line.starts_with("ShmemPmdMapped:")) return std::stol(line.substr(15));
  }
  return -1;
}

TEST(HugePages, FinalizedCopyIsHeldInHugePagesWithItsBytesUnchanged) {
  // Two whole huge pages and a tail, each byte telling where it lies.
  constexpr std::uint64_t kSize = 2 * kHugePage + 5000;
  std::string content(kSize, '\0');
  for (std::uint64_t i = 0; i < kSize; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);

  auto created = CachedBinary::create(ModTime{1, 2});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  SharedBinary binary = *created;
  int fd = -1;
  {
    auto writer = binary->write();
    fd = writer->file_descriptor().value();
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(kSize));
    ASSERT_TRUE(writer->finalize(0).has_value());
  }

  // Mapped where a huge page can be mapped whole: at a boundary of one.
  const std::size_t reserved = kSize + kHugePage;
  void* room = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(room, MAP_FAILED);
  auto* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(room) + kHugePage - 1) / kHugePage * kHugePage);
  ASSERT_EQ(::mmap(start, kSize, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), start);
  EXPECT_EQ(std::memcmp(start, content.data(), kSize), 0) << "the copy's bytes changed";
  const long huge = huge_mapped_kib(start);
  ::munmap(room, reserved);

  const long expected = static_cast<long>(2 * kHugePage / 1024);  // the tail left small
  if (huge != expected) {
    // Fewer: right only where the kernel grants no huge page just now.
    auto asked = collapse_into_huge_pages(fd, kSize);
    const int code = asked ? 0 : asked.error().os_error().value_or(0);
    if (code == EINVAL || code == EAGAIN || code == ENOMEM || code == EBUSY)
      GTEST_SKIP() << "the kernel makes no huge pages of a memory file here: " << asked.error().message();
    FAIL() << huge << " KiB of the copy in huge pages, not " << expected << ", though the kernel grants them ("
           << (asked ? std::string("granted when asked again") : asked.error().message()) << ")";
  }
}

}  // namespace
}  // namespace velmora::cache
