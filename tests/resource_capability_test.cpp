// Whether the process runs in the initial user namespace, read from its
// uid_map: only there does a capability exempt it from the kernel's count
// of descriptors in flight.
#include "connection/listener/resource_capability.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::connection {
namespace {

TEST(ResourceCapability, OnlyTheIdentityMapOfEveryUidIsTheInitialNamespace) {
  const std::string path =
      (std::filesystem::current_path() / ("uid_map-" + std::to_string(::getpid()))).string();
  struct Case {
    const char* name;
    const char* text;
    bool initial;
  };
  const Case cases[] = {
      {"initial", "         0          0 4294967295\n", true},
      {"root mapped to one uid (unshare -r)", "         0       1000          1\n", false},
      {"a rootless container's subuid range", "         0     100000      65536\n", false},
      {"every uid, shifted", "         0          1 4294967295\n", false},
      {"two ranges", "0 0 1000\n1000 1000 4294966295\n", false},
      {"empty (no map written yet)", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(initial_user_namespace(path), c.initial);
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(initial_user_namespace(path)) << "unreadable";
  EXPECT_FALSE(holds_resource_capability(path)) << "outside the initial namespace, or unreadable: bound";
}

}  // namespace
}  // namespace velmora::connection
