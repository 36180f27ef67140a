#include "support/sandbox.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/daemon_process.hpp"
#include "support/user_namespace.hpp"

namespace velmora::test {
namespace {

std::string g_scratch;

std::string failed(const char* what) {
  return std::string("cannot set up a private mount namespace: ") + what + ": " + std::strerror(errno);
}

bool g_real_root = false;

std::string set_up_sandbox() {
  g_real_root = is_real_root();
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  } else if (std::string why = become_namespace_root(CLONE_NEWNS); !why.empty()) {
    return "needs root, or an unprivileged user namespace, to run the daemon on its fixed paths: " + why;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");

  // A fresh /run first: it also holds the overlay's upper and work
  // directories and the scratch files. Everything on it is reachable by
  // every user, wherever the build tree lies (a checkout under a 0700 home
  // keeps other users out of the build tree).
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs on /run");
  const std::string base = "/run/velmora-test";
  for (const std::string& dir : {base, base + "/upper", base + "/work", base + "/files"})
    if (::mkdir(dir.c_str(), 0755) != 0) return failed(("mkdir " + dir).c_str());
  if (::chmod((base + "/files").c_str(), 01777) != 0) return failed("chmod scratch");

  std::string options = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return failed("overlay on /etc");
  // The daemon's own directory of /etc starts empty, whatever the machine
  // has there (an installed package's configuration, owned by a root that a
  // user namespace does not map and so cannot be changed or removed there).
  const std::string config_dir = std::filesystem::path(kConfigPath).parent_path();
  if (::mkdir(config_dir.c_str(), 0755) != 0 && errno != EEXIST) return failed(("mkdir " + config_dir).c_str());
  if (::mount("tmpfs", config_dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return failed(("tmpfs on " + config_dir).c_str());
  g_scratch = base + "/files";
  return "";
}

}  // namespace

std::string enter_sandbox() {
  // Once per process: a failure is not tried again half-way in.
  static const std::string why = set_up_sandbox();
  return why;
}

const std::string& sandbox_scratch() { return g_scratch; }

std::string sandbox_lacks_other_users() {
  if (g_real_root) return "";
  return "needs root: uid 65534 does not exist in an unprivileged user namespace, which maps the "
         "caller's own uid alone";
}

void write_file(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string scratch_library(const std::string& name, const std::string& contents) {
  std::string path = sandbox_scratch() + "/" + name;
  write_file(path, contents);
  ::chmod(path.c_str(), 0644);
  return path;
}

}  // namespace velmora::test
