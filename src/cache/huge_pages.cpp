#include "cache/huge_pages.hpp"

#include <sys/mman.h>

#include <cstddef>

// From the kernel's headers, which glibc's do not follow yet.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace velmora::cache {

Result<void> collapse_into_huge_pages(int fd, std::uint64_t size) {
  const std::uint64_t whole = size / kHugePage * kHugePage;
  if (whole == 0) return {};
  // A huge page is only made where the mapping's address and the file's
  // offset meet at a boundary of one: the file goes at offset 0 to the
  // first boundary inside an address range reserved for it.
  const std::size_t reserved = static_cast<std::size_t>(whole + kHugePage);
  void* room = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return fail_errno();
  const auto start = (reinterpret_cast<std::uintptr_t>(room) + kHugePage - 1) / kHugePage * kHugePage;
  Result<void> result;
  // A private read-only view, which touches nothing of the file and which
  // every kernel allows on a sealed one (older kernels refuse a shared view
  // of a write-sealed file, even a read-only one).
  void* view = ::mmap(reinterpret_cast<void*>(start), static_cast<std::size_t>(whole), PROT_READ,
                      MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (view == MAP_FAILED)
    result = fail_errno();
  else if (::madvise(view, static_cast<std::size_t>(whole), MADV_COLLAPSE) != 0)
    result = fail_errno();
  ::munmap(room, reserved);
  return result;
}

}  // namespace velmora::cache
