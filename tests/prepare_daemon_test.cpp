// vrel_client prepare against the real daemon: the copy it fills is the one
// handed out (at the offset it printed), randomized, and loads, for root and
// for any user; a second run leaves it; and libLLVM's plain copy, loaded
// with velmora_dlopen, has its text mapped in 2 MiB pages.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>

#include <velmora/client.h>

#include "support/daemon_clients.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fds.hpp"
#include "support/in_child.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

std::string bytes_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes = fd >= 0 ? contents_of(fd) : "";
  if (fd >= 0) ::close(fd);
  return bytes;
}

// This process's executable mappings of memory files: their size and what
// of them is mapped in 2 MiB pages (ShmemPmdMapped), in KiB, after a byte of
// every page of them was read (a page never touched is not mapped at all).
struct TextMapping {
  long size_kib = 0;
  long huge_kib = 0;
};
TextMapping memfd_text() {
  TextMapping total;
  for (bool touched : {false, true}) {
    std::ifstream smaps("/proc/self/smaps");
    bool text = false;
    for (std::string line; std::getline(smaps, line);) {
      auto space = line.find(' ');
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && space != std::string::npos &&
          line.find('-') < space) {
        text = line.find(" r-xp ") != std::string::npos && line.find("/memfd:") != std::string::npos;
        if (text && !touched) {
          auto begin = std::stoul(line.substr(0, line.find('-')), nullptr, 16);
          auto end = std::stoul(line.substr(line.find('-') + 1, space), nullptr, 16);
          for (auto page = begin; page < end; page += 4096) (void)*reinterpret_cast<volatile const char*>(page);
        }
      } else if (text && touched && line.starts_with("Size:")) {
        total.size_kib += std::stol(line.substr(5));
      } else if (text && touched && line.starts_with("ShmemPmdMapped:")) {
        total.huge_kib += std::stol(line.substr(15));
      }
    }
  }
  return total;
}

// What the library loaded through velmora_dlopen answers, where it was
// loaded from the daemon's copy; why not otherwise.
std::string answer_of_copy(const std::string& library) {
  ::setenv("VELMORA_MIN_SIZE", "0", 1);  // the library is small: it is asked for all the same
  velmora_source source{};
  void* handle = velmora_dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL, nullptr, &source);
  if (!handle) return std::string("not loaded: ") + ::dlerror();
  if (source != VELMORA_SOURCE_COPY) return std::string("not from the copy: ") + velmora_last_error();
  auto answer = reinterpret_cast<int (*)()>(::dlsym(handle, "velmora_test_answer"));
  return answer ? std::to_string(answer()) : "no velmora_test_answer";
}

class PrepareDaemon : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    start();
  }
};

TEST_F(PrepareDaemon, TheFilledCopyIsHandedOutAndLoads) {
  const std::string library = scratch_library("librelocatable.so", bytes_of(VELMORA_TEST_RELOCATABLE));
  Outcome first = vrel_client({"prepare", library});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.rfind(library + ": ", 0), 0u) << first.out;
  ASSERT_NE(first.out.find(", relocation list at offset "), std::string::npos) << first.out;
  // The library kept its relocations: the copy for the cache has a fresh order.
  EXPECT_NE(first.out.find(library + ": randomized, "), std::string::npos) << first.out;
  const std::uint64_t offset = std::stoull(first.out.substr(first.out.rfind(' ') + 1));

  int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(found_with(fd, offset), 0);
  ::close(fd);
  EXPECT_EQ(in_child([&] { return answer_of_copy(library); }), "42");

  // Any user then gets the copy root filled, and loads it.
  if (sandbox_lacks_other_users().empty()) {
    EXPECT_EQ(in_child([&]() -> std::string {
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                  return "cannot become uid 65534";
                return answer_of_copy(library);
              }),
              "42");
  }

  Outcome again = vrel_client({"prepare", library});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind(library + ": a copy is cached already (relocation list offset " + std::to_string(offset), 0),
            0u)
      << again.out;
}

// The daemon holds its copies in huge pages (MADV_COLLAPSE, which the
// kernel grants even where shmem_enabled says never, but not where it says
// deny), and a copy laid out for them is mapped so by the loader.
TEST_F(PrepareDaemon, LibLLVMsCopyIsLoadedInHugePages) {
  const std::string llvm = "/usr/lib/llvm-19/lib/libLLVM.so.19.1";
  if (::access(llvm.c_str(), R_OK) != 0) GTEST_SKIP() << llvm << " is not installed here (apt-get install llvm-19)";
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  std::string modes;
  std::getline(setting, modes);
  if (modes.empty()) GTEST_SKIP() << "this kernel has no transparent huge pages for memory files";
  if (modes.find("[deny]") != std::string::npos)
    GTEST_SKIP() << "this host forbids huge pages for memory files (shmem_enabled: " << modes << ")";

  Outcome prepared = vrel_client({"prepare", llvm});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_NE(prepared.out.find(llvm + ": "), std::string::npos) << prepared.out;
  const std::string seen = in_child([&]() -> std::string {
    velmora_source source{};
    void* handle = velmora_dlopen(llvm.c_str(), RTLD_NOW | RTLD_LOCAL, nullptr, &source);
    if (!handle) return std::string("not loaded: ") + ::dlerror();
    if (source != VELMORA_SOURCE_COPY) return std::string("not from the copy: ") + velmora_last_error();
    TextMapping text = memfd_text();
    return std::to_string(text.huge_kib) + " of " + std::to_string(text.size_kib);
  });
  // libLLVM's text segment is some 117 MiB: all but its last, partial
  // 2 MiB block can be mapped in huge pages. The daemon's move of a block
  // into a huge page is best effort (a machine short of free 2 MiB pages
  // leaves a block or two in small ones), so most of the text must be:
  // the file's own bytes, laid out as they are, give none.
  long huge = 0, size = 0;
  ASSERT_EQ(std::sscanf(seen.c_str(), "%ld of %ld", &huge, &size), 2) << seen;
  EXPECT_GT(size, 50 * 1024) << seen;
  EXPECT_GE(huge, size * 9 / 10) << "KiB of the copy's text in 2 MiB mappings: " << seen;
}

}  // namespace
}  // namespace velmora::test
