// A sealed copy's pages moved into huge pages. A memory file is held in
// 4 KiB pages unless the machine asks for more (its shmem_enabled), while a
// file system's page cache holds a library in larger blocks; the loader
// maps and faults on every page a process touches, and each of those costs
// more, page by page, when every page is a block of its own. Held in huge
// pages, a copy loads as fast as the library from the disk's cache, or
// faster.
//
//   (void)collapse_into_huge_pages(fd, size);  // best effort
#pragma once

#include <cstdint>

#include "error.hpp"

namespace velmora::cache {

// The size of the huge pages asked for (the x86-64 and arm64 PMD size with
// 4 KiB base pages).
inline constexpr std::uint64_t kHugePage = 2 * 1024 * 1024;

// Asks the kernel to hold each whole 2 MiB of the memory file `fd` (`size`
// bytes long) in one huge page (madvise MADV_COLLAPSE, which the kernel
// grants whatever the machine's default for memory files, unless it is
// "deny"). The tail short of 2 MiB, and so a file smaller than that, stays
// as it is: a huge page would hold more memory than the file. The content
// is not changed, and `fd` is not: the file is mapped private and read-only
// for the call, which a sealed file allows. Fails with the system error
// (EINVAL where the kernel has no such call or denies it, EAGAIN or ENOMEM
// without a free huge page); the file is then as it was.
Result<void> collapse_into_huge_pages(int fd, std::uint64_t size);

}  // namespace velmora::cache
