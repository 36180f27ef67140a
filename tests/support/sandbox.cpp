#include "support/sandbox.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace velmora::test {
namespace {

std::string g_scratch;

std::string failed(const char* what) {
  return std::string("cannot set up a private mount namespace: ") + what + ": " + std::strerror(errno);
}

}  // namespace

std::string enter_sandbox() {
  if (!g_scratch.empty()) return "";
  if (::geteuid() != 0) return "needs root to run the daemon in a private mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");

  // The mount point lives in the build tree; what is mounted on it lives in
  // this namespace only.
  std::string base = std::filesystem::current_path().string() + "/sandbox-mnt";
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs scratch");
  for (const char* dir : {"/upper", "/work", "/files"}) ::mkdir((base + dir).c_str(), 0755);
  ::chmod((base + "/files").c_str(), 01777);

  std::string options = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return failed("overlay on /etc");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs on /run");
  g_scratch = base + "/files";
  return "";
}

const std::string& sandbox_scratch() { return g_scratch; }

void write_file(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace velmora::test
