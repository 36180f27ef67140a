// The limits that bound all non-root connections together: the task limit
// read from the process's own cgroup and those above it, and the share
// taken of the least limit.
#include "connection/listener/process_limits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::connection {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNone = ProcessLimits::kNone;

// Each test gets an empty directory that stands in for the kernel's files: "self" for the
// process's cgroup list, "fs" for the mounted cgroup tree.
class CgroupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once in the same directory apart; the removal
    // below clears what a run that never reached TearDown left under a reused id.
    root_ = fs::current_path() / ("cgroups-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // code under test opens it.
    std::ofstream(path) << text;
  }
  std::uint64_t limit() { return cgroup_task_limit((root_ / "self").string(), (root_ / "fs").string()); }
  // The limits read from this fixture's files only.
  ProcessLimits read() {
    return read_process_limits({.own_cgroup = (root_ / "self").string(),
                                .cgroup_root = (root_ / "fs").string(),
                                .threads_max = (root_ / "threads-max").string(),
                                .pid_max = (root_ / "pid_max").string(),
                                .max_map_count = (root_ / "max_map_count").string(),
                                .resource_limits = false});
  }

  fs::path root_;
};

TEST_F(CgroupFiles, TaskLimitIsTheLeastPidsMaxOnTheWayUp) {
  struct Case {
    const char* name;
    // Lines have the form id:controllers:path; the v2 entry has id 0 and no controllers.
    const char* self;
    std::vector<std::pair<const char*, const char*>> files;
    std::uint64_t expected;
  };
  // A v1 pids entry wins over the v2 one, so the first case gives 1200 although /elsewhere holds
  // 5. Levels with no pids.max are passed over, "max" sets no bound, and a pids.max under another
  // controller's hierarchy is not read.
  const Case cases[] = {
      {"v1 pids hierarchy", "12:pids:/system.slice/vrel.service\n1:name=systemd:/x\n0::/elsewhere\n",
       {{"fs/pids/system.slice/vrel.service/pids.max", "1200\n"}, {"fs/elsewhere/pids.max", "5\n"}},
       1200},
      {"v1 with a lower ancestor", "3:pids:/a/b\n",
       {{"fs/pids/a/b/pids.max", "max\n"}, {"fs/pids/a/pids.max", "300\n"}}, 300},
      {"v2 only", "0::/system.slice/vrel.service\n",
       {{"fs/system.slice/vrel.service/pids.max", "4915\n"}, {"fs/system.slice/pids.max", "max\n"}}, 4915},
      {"v2, unlimited all the way up", "0::/a\n", {{"fs/a/pids.max", "max\n"}}, kNone},
      {"the root cgroup", "0::/\n", {}, kNone},
      {"no pids controller anywhere", "4:memory:/a\n", {{"fs/memory/a/pids.max", "7\n"}}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes root_ itself too; write() creates it again along with the parent directories.
    fs::remove_all(root_);
    write("self", c.self);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(limit(), c.expected);
  }
}

TEST_F(CgroupFiles, AbsentFilesAreNoLimit) {
  // SetUp leaves the directory empty, so even "self" is missing here.
  EXPECT_EQ(limit(), kNone);
  const ProcessLimits limits = read();
  EXPECT_EQ(limits.tasks, kNone);
  EXPECT_EQ(limits.maps, kNone);
  // Holds only if descriptors stay unlimited as well, which is why read() turns resource_limits
  // off.
  EXPECT_EQ(non_root_share(limits).connections, kNone);
  EXPECT_EQ(non_root_share(limits).served, kNone);
}

TEST_F(CgroupFiles, KernelLimitsCountAsTaskLimits) {
  write("self", "0::/a\n");
  write("fs/a/pids.max", "9000\n");
  write("threads-max", "5000\n");
  write("pid_max", "32768\n");
  write("max_map_count", "65530\n");
  const ProcessLimits limits = read();
  // The least of 9000, 5000 and 32768; the mapping count is kept apart in maps.
  EXPECT_EQ(limits.tasks, 5000u);
  EXPECT_EQ(limits.maps, 65530u);
}

TEST(NonRootShare, HalfTheDescriptorsAndHalfTheThreadsWithTwoMappingsEach) {
  struct Case {
    const char* name;
    ProcessLimits limits;
    std::uint64_t connections;
    std::uint64_t served;
  };
  // Connections are descriptors / 2. Served is the lesser of tasks / 2 and maps / 2 / 2, rounded
  // down: 65530 mappings give 16382, while 8192 tasks give 4096. An unlimited value stays kNone
  // and is not halved.
  const Case cases[] = {
      {"the unit's", {.descriptors = 65536, .tasks = 8192, .maps = 65530}, 32768, 4096},
      {"a pids cgroup of 1200", {.descriptors = 20000, .tasks = 1200, .maps = 65530}, 10000, 600},
      {"maps least", {.descriptors = 65536, .tasks = kNone, .maps = 65530}, 32768, 16382},
      {"none", {}, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NonRootShare share = non_root_share(c.limits);
    EXPECT_EQ(share.connections, c.connections);
    EXPECT_EQ(share.served, c.served);
  }
}

}  // namespace
}  // namespace velmora::connection
