// What bench/run-prepare measures of the preparer: prepares LIBRARY ROUNDS
// times (seeds 1, 2, ...), each into a fresh memfd, and prints the file's
// size, its executable sections' size, the copy's kind and size, the
// median and least wall time of one preparation, the text rate that the
// median gives, and the process's peak resident memory during a
// preparation beyond what it held before (the kernel's peak count, VmHWM,
// reset before each round through /proc/self/clear_refs).
//   prepare_timer LIBRARY [ROUNDS]
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <velmora/preparer.hpp>

namespace {

// VmRSS or VmHWM of this process, in bytes.
long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field)) * 1024;
  return -1;
}

bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  bool done = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  return done;
}

// The sizes of the sections that hold code (SHF_EXECINSTR).
unsigned long long text_bytes(int fd) {
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return 0;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  auto bytes = static_cast<ssize_t>(sections.size() * sizeof(Elf64_Shdr));
  if (::pread(fd, sections.data(), static_cast<size_t>(bytes), static_cast<off_t>(header.e_shoff)) != bytes) return 0;
  unsigned long long total = 0;
  for (const auto& section : sections)
    if (section.sh_flags & SHF_EXECINSTR) total += section.sh_size;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: prepare_timer LIBRARY [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
  int library = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (library < 0 || ::fstat(library, &st) != 0 || rounds < 1) {
    std::perror(argv[1]);
    return 1;
  }
  const unsigned long long text = text_bytes(library);
  std::vector<double> seconds;
  long peak = 0;
  velmora::preparer::Prepared last;
  for (int round = 1; round <= rounds; ++round) {
    int output = ::memfd_create("copy", MFD_CLOEXEC);
    if (output < 0) {
      std::perror("memfd_create");
      return 1;
    }
    const bool peak_known = reset_peak();
    const long before = status_bytes("VmRSS:");
    velmora::preparer::Options options;
    options.seed = static_cast<std::uint64_t>(round);
    auto start = std::chrono::steady_clock::now();
    auto copy = velmora::preparer::prepare_copy(library, output, options);
    auto end = std::chrono::steady_clock::now();
    const long high = status_bytes("VmHWM:");
    ::close(output);
    if (!copy) {
      std::fprintf(stderr, "%s: %s\n", argv[1], copy.error().reason.c_str());
      return 1;
    }
    last = *copy;
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    if (peak_known) peak = std::max(peak, high - before);
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::string kind = last.kind == velmora::preparer::CopyKind::Randomized
                         ? "randomized, " + std::to_string(last.units) + " units"
                         : "plain copy (" + last.plain_reason + ")";
  std::printf("%s\n  file %lld bytes, text %llu bytes; copy %llu bytes, %s\n"
              "  one preparation: median %.1f ms, least %.1f ms (%d rounds); %.0f MB of text a second\n"
              "  peak memory beyond the process's own: %.1f MB (%.2fx the file)\n",
              argv[1], static_cast<long long>(st.st_size), text, static_cast<unsigned long long>(last.size),
              kind.c_str(), median * 1e3, sorted.front() * 1e3, rounds, median > 0 ? text / median / 1e6 : 0.0,
              peak / 1e6, static_cast<double>(peak) / static_cast<double>(st.st_size));
  return 0;
}
