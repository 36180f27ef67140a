// ProcessLimits: what stops the daemon from starting one more thread or
// holding one more descriptor, and the share of it that non-root
// connections may take.
//
//   const NonRootShare share = non_root_share(read_process_limits());
//   UserLimit users(per_user, share.connections, share.served);
//
// A client thread needs a task (its cgroup's pids.max, RLIMIT_NPROC, the
// kernel's threads-max and pid_max) and two mappings (its stack and the
// guard page below it, counted against vm.max_map_count); a non-root
// connection holds a descriptor here and, while its reply is unread, one in
// flight, which the kernel charges to the daemon's user up to its
// RLIMIT_NOFILE. Non-root connections, waiting ones included, may take half
// of the descriptor limit, and those being served (with a thread) half of
// the least of the task limits and the threads the map count allows, so
// that root always finds a thread and a descriptor.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace velmora::connection {

struct ProcessLimits {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t descriptors = kNone;  // soft RLIMIT_NOFILE
  std::uint64_t tasks = kNone;        // the least of the task limits above
  std::uint64_t maps = kNone;         // vm.max_map_count
};

// Where the limits are read: the fixed paths, or a test's own files.
struct LimitSources {
  std::string own_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string threads_max = "/proc/sys/kernel/threads-max";
  std::string pid_max = "/proc/sys/kernel/pid_max";
  std::string max_map_count = "/proc/sys/vm/max_map_count";
  bool resource_limits = true;  // read RLIMIT_NOFILE and RLIMIT_NPROC of this process
};

// Reads them; one that cannot be read counts as no limit.
ProcessLimits read_process_limits(const LimitSources& sources = {});

// The lowest pids.max of the process's pids cgroup (cgroup v1's pids
// hierarchy, or else the v2 one) and of every cgroup above it, as
// `own_cgroup` (/proc/self/cgroup) names it under `cgroup_root`.
std::uint64_t cgroup_task_limit(const std::string& own_cgroup, const std::string& cgroup_root);

// Mappings that one client thread adds.
inline constexpr std::uint64_t kMapsPerThread = 2;

// Withdrawn replies still watched, at most, whatever the limits (each
// holds about 5 KiB of kernel memory, charged to the daemon, for as long as
// its client keeps it unread).
inline constexpr std::uint64_t kMostWithdrawn = 4096;
// A user's share of them: this fraction of the whole.
inline constexpr std::uint64_t kWithdrawnShares = 128;

struct NonRootShare {
  std::uint64_t connections;  // served or waiting for their reply to be taken
  std::uint64_t served;       // of those, with a thread
  std::uint64_t withdrawn = kMostWithdrawn;  // withdrawn replies still watched, each with a descriptor
  std::uint64_t withdrawn_per_user = kMostWithdrawn / kWithdrawnShares;
};

// Half of the descriptor limit, and half of the least thread limit; a
// quarter of the descriptor limit (and at most kMostWithdrawn) for
// withdrawn replies, a 128th of that (at least one) for each user.
NonRootShare non_root_share(const ProcessLimits& limits);

}  // namespace velmora::connection
