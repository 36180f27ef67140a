#include "connection/listener/process_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace velmora::connection {
namespace {

// The number that a file holds on its first line; kNone for "max", an
// absent file or anything else.
std::uint64_t number_in(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return ProcessLimits::kNone;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end == line.data()) return ProcessLimits::kNone;
  return value;
}

std::uint64_t soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ProcessLimits::kNone;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool lists_pids(const std::string& controllers) {
  std::istringstream list(controllers);
  for (std::string name; std::getline(list, name, ',');)
    if (name == "pids") return true;
  return false;
}

}  // namespace

std::uint64_t cgroup_task_limit(const std::string& own_cgroup, const std::string& cgroup_root) {
  // Lines of "hierarchy:controllers:path"; v2's is "0::path".
  std::ifstream file(own_cgroup);
  std::string directory;
  for (std::string line; std::getline(file, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (lists_pids(controllers)) {
      directory = cgroup_root + "/" + controllers + path;
      break;
    }
    if (controllers.empty() && line.compare(0, first, "0") == 0) directory = cgroup_root + path;
  }
  if (directory.empty()) return ProcessLimits::kNone;
  // A cgroup's tasks count in every cgroup above it, down to the mount's
  // root, whose own file (if any) ends the walk.
  std::uint64_t least = ProcessLimits::kNone;
  while (directory.size() > cgroup_root.size()) {
    least = std::min(least, number_in(directory + "/pids.max"));
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    const auto slash = directory.rfind('/');
    if (slash == std::string::npos) break;
    directory.resize(slash);
  }
  return least;
}

ProcessLimits read_process_limits(const LimitSources& sources) {
  ProcessLimits limits;
  limits.tasks = std::min({cgroup_task_limit(sources.own_cgroup, sources.cgroup_root),
                           number_in(sources.threads_max), number_in(sources.pid_max)});
  limits.maps = number_in(sources.max_map_count);
  if (sources.resource_limits) {
    limits.descriptors = soft_limit(RLIMIT_NOFILE);
    limits.tasks = std::min(limits.tasks, soft_limit(RLIMIT_NPROC));
  }
  return limits;
}

namespace {

std::uint64_t half(std::uint64_t limit) { return limit == ProcessLimits::kNone ? limit : limit / 2; }

}  // namespace

NonRootShare non_root_share(const ProcessLimits& limits) {
  const std::uint64_t threads = limits.maps == ProcessLimits::kNone ? limits.maps : limits.maps / kMapsPerThread;
  const std::uint64_t withdrawn = std::min(kMostWithdrawn, limits.descriptors / 4);
  return {.connections = half(limits.descriptors),
          .served = half(std::min(limits.tasks, threads)),
          .withdrawn = withdrawn,
          .withdrawn_per_user = std::max<std::uint64_t>(1, withdrawn / kWithdrawnShares)};
}

}  // namespace velmora::connection
