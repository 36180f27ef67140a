// The real vrel_cached as a child process, with its standard error captured.
// Use inside the sandbox (support/sandbox.hpp): it binds /run/vrel_cache and
// reads /etc/kestrune/vrel_cached.conf.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// The daemon's fixed paths, which it uses as they are inside the sandbox.
inline constexpr const char* kConfigPath = "/etc/kestrune/vrel_cached.conf";
inline constexpr const char* kSocketPath = "/run/vrel_cache";
inline constexpr const char* kLockDirectory = "/run/vrel_cached";
inline constexpr const char* kLockPath = "/run/vrel_cached/lock";

class DaemonProcess {
 public:
  struct Options {
    std::optional<std::string> log_filter = std::nullopt;  // VELMORA_LOG; absent: unset
    mode_t umask = 022;
    std::vector<std::string> arguments = {};  // after argv[0]
    // Further variables of the daemon's environment, set last.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // Passed as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID naming the
    // daemon (or, with listen_pid_of_another, pid 1), as systemd does.
    int listen_fd = -1;
    bool listen_pid_of_another = false;
    // Starts the daemon with descriptors 0, 1 and 2 closed; nothing of its
    // standard error is caught then.
    bool close_standard = false;
    std::optional<rlim_t> max_descriptors = std::nullopt;  // RLIMIT_NOFILE, soft and hard; absent: inherited
    // The capabilities left in the daemon's bounding set (all others are
    // dropped before exec, so root's daemon starts with these at most), as
    // a unit's CapabilityBoundingSet= does; absent: inherited.
    std::optional<std::vector<int>> capability_bounding_set = std::nullopt;
    // The uid whose process makes the pipe of the daemon's standard error
    // (mode 0600, that user's), so that a daemon without CAP_DAC_OVERRIDE
    // cannot open it again through /proc/self/fd; absent: the test's own.
    std::optional<uid_t> stderr_pipe_owner = std::nullopt;
    // The pipe of its standard error is full before the daemon starts (of
    // filler bytes, until the test reads them), so that its first line
    // already finds no room.
    bool stderr_pipe_filled = false;
    // Runs the daemon as this uid and gid instead of root, so that what the
    // kernel counts per user (descriptors in flight, tasks against
    // RLIMIT_NPROC) is the daemon's alone; /run must let it in.
    std::optional<uid_t> own_uid = std::nullopt;
    // Capabilities that the daemon run as `own_uid` keeps as ambient ones,
    // as a unit's AmbientCapabilities= gives them (in its bounding set).
    std::vector<int> ambient_capabilities = {};
    std::optional<rlim_t> max_tasks = std::nullopt;  // RLIMIT_NPROC, soft and hard; absent: inherited
    // A cgroup.procs file that the daemon joins before it starts.
    std::string cgroup_procs = {};
  };

  explicit DaemonProcess(Options options);
  DaemonProcess() : DaemonProcess(Options{}) {}
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();  // kills the daemon

  // Waits until the daemon has bound /run/vrel_cache and set its mode (a
  // socket file that was there before the start does not count).
  bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the daemon to exit; its exit status, or nothing on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything the daemon wrote to standard error so far, after waiting
  // `settle` for more to arrive.
  std::string stderr_text(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  // Waits (bounded) until what the daemon wrote to standard error holds
  // `text`; whether it did.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends SIGUSR1 and waits (bounded) for the statistics line that answers
  // it; that line without its line feed, or empty on time-out.
  std::string statistics(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the pipe of its standard error is full (as good as: less than a
  // page free), so that its next line would block.
  bool stderr_pipe_full() const;
  // Its open descriptors, counted in /proc.
  std::size_t open_fd_count() const;
  // Waits (bounded) until its descriptor count is at most `count`; the last count.
  std::size_t wait_for_fd_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // User and system CPU time that the daemon has used so far, all threads.
  std::chrono::milliseconds cpu_time() const;

  pid_t pid() const { return pid_; }

 private:
  ino_t stale_socket_ = 0;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
  std::string captured_;
};

// A uid that no other process on the machine uses, for a daemon of this
// test process to run as (Options::own_uid): what the kernel counts per user
// is then this daemon's alone, even while other tests run theirs.
uid_t own_daemon_uid();

// A socket connected to the daemon's /run/vrel_cache, or -1.
int connect_to_daemon();

// Reads from `fd` until the daemon closes its end, or 10 s pass with nothing
// to read; what it sent.
std::string read_to_end(int fd);

// The value of `name` in a statistics line ("... rejected=3 ..."), or
// nothing when the line has no such figure.
std::optional<std::uint64_t> statistic(const std::string& line, const std::string& name);

}  // namespace velmora::test
