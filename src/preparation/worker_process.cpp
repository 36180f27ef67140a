#include "preparation/worker_process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "fd.hpp"

namespace velmora::preparation {
namespace {

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kLastCapability = 63;  // beyond CAP_LAST_CAP: drops fail harmlessly

// The child's part, from fork to exec: system calls only, no allocation, no
// lock, nothing of libc that is not async-signal-safe. Any failure ends the
// child with status 127 before it runs anything.
[[noreturn]] void become_worker(const char* program, int library, int output, int result,
                                const WorkerLimits& limits) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    (void)::sigaction(signal_number, &default_action, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);

  // The three descriptors, first out of the way (any of them may be 0-2),
  // then down to 0, 1 and 2; everything else closed.
  const int moved[3] = {::fcntl(library, F_DUPFD, 3), ::fcntl(output, F_DUPFD, 3), ::fcntl(result, F_DUPFD, 3)};
  for (int target = 0; target < 3; ++target)
    if (moved[target] < 0 || ::dup2(moved[target], target) != target) ::_exit(127);
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) ::_exit(127);

  const auto limit = [](int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    if (::setrlimit(resource, &value) != 0) ::_exit(127);
  };
  const auto cpu = static_cast<rlim_t>(limits.cpu.count());
  limit(RLIMIT_CPU, cpu, cpu + 1);
  if (limits.memory != 0) limit(RLIMIT_AS, limits.memory, limits.memory);
  if (limits.output != 0) limit(RLIMIT_FSIZE, limits.output, limits.output);
  limit(RLIMIT_CORE, 0, 0);
  limit(RLIMIT_NOFILE, 16, 16);

  const sched_param idle{};
  if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0) ::_exit(127);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);

  // No capability may reach the worker: the bounding set is emptied where
  // the daemon may (root's exec would otherwise grant its whole bounding
  // set), the ambient set cleared (the unit's daemon holds
  // CAP_SYS_RESOURCE there), then the daemon's own sets zeroed. The worker
  // itself refuses to run with any capability left.
  for (int capability = 0; capability <= kLastCapability; ++capability)
    (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) ::_exit(127);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(127);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(127);

  char* const argv[] = {const_cast<char*>(program), nullptr};
  char* const envp[] = {nullptr};
  ::execve(program, argv, envp);
  ::_exit(127);
}

const char* signal_meaning(int signal_number) {
  switch (signal_number) {
    case SIGXFSZ: return " (past its output limit)";
    case SIGXCPU:
    case SIGKILL: return " (out of CPU time)";
    case SIGSYS: return " (a system call outside its allow-list)";
    default: return "";
  }
}

template <typename Number>
bool read_number(std::string_view& text, Number& value) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return text.empty() || text.starts_with(' ');
}

}  // namespace

WorkerLimits limits_for(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1 << 20;
  WorkerLimits limits;
  // The preparer works at hundreds of MB a second; these leave it ample
  // room on a loaded machine at idle priority.
  const std::uint64_t mib = size / kMiB;
  limits.cpu = std::chrono::seconds(10 + mib / 4);
  limits.deadline = std::chrono::seconds(10 + mib / 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow.
  limits.memory = 512 * kMiB + 4 * size;
#endif
  // The copy is the library laid out again, a few 2 MiB alignments larger,
  // plus its table.
  limits.output = 2 * size + 32 * kMiB;
  return limits;
}

Result<WorkerCopy> parse_result(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  WorkerCopy copy;
  if (line.starts_with("refused ")) return fail("Preparation refused: " + std::string(line.substr(8)));
  if (line.starts_with("randomized ")) {
    std::string_view rest = line.substr(10);
    copy.randomized = true;
    if (read_number(rest, copy.units) && read_number(rest, copy.bits) && read_number(rest, copy.reloc_list_offset) &&
        read_number(rest, copy.size) && rest.empty())
      return copy;
  } else if (line.starts_with("plain ")) {
    std::string_view rest = line.substr(5);
    if (read_number(rest, copy.reloc_list_offset) && read_number(rest, copy.size) && rest.size() > 1) {
      copy.plain_reason = std::string(rest.substr(1));
      return copy;
    }
  }
  return fail("Preparation worker gave no result");
}

Result<WorkerCopy> run_worker(const std::string& program, int library, int output, const WorkerLimits& limits) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Could not start the preparation worker", Error::last_os_error());
  Fd reading(ends[0]), writing(ends[1]);

  const pid_t child = ::fork();
  if (child < 0) return fail("Could not start the preparation worker", Error::last_os_error());
  if (child == 0) become_worker(program.c_str(), library, output, writing.get(), limits);
  writing.reset();

  // Waits for its end through a pidfd, within the deadline; past it, or
  // when its end cannot be watched for (no pidfd, or a poll that fails),
  // the worker is killed: it never runs unwatched. Either way it is reaped
  // here, and only here.
  enum class End { Ended, PastDeadline, Unwatched };
  End end = End::Unwatched;
  if (Fd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))); process) {
    pollfd ready{process.get(), POLLIN, 0};
    int polled;
    do polled = ::poll(&ready, 1, static_cast<int>(limits.deadline.count()));
    while (polled < 0 && errno == EINTR);
    if (polled > 0) end = End::Ended;
    if (polled == 0) end = End::PastDeadline;
  }
  if (end != End::Ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  if (end == End::Unwatched) return fail("Could not watch the preparation worker");
  if (end == End::PastDeadline)
    return fail("Preparation worker killed past its deadline of " + std::to_string(limits.deadline.count()) + " ms");
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    return fail("Preparation worker ended by signal " + std::to_string(signal_number) + signal_meaning(signal_number));
  }
  // Whatever it wrote is in the pipe now; one line of at most 4 KiB.
  char line[4096];
  ssize_t length;
  do length = ::read(reading.get(), line, sizeof line);
  while (length < 0 && errno == EINTR);
  const std::string_view said(line, length > 0 ? static_cast<std::size_t>(length) : 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 1 && said.starts_with("refused ")) return parse_result(said);
  if (code != 0) return fail("Preparation worker exited with status " + std::to_string(code));
  WorkerCopy copy = VELMORA_TRY(parse_result(said));
  // The size it reports must be the file's.
  struct stat written {};
  if (::fstat(output, &written) != 0) return fail_errno();
  if (static_cast<std::uint64_t>(written.st_size) != copy.size || copy.reloc_list_offset > copy.size)
    return fail("Preparation worker reported a copy that is not its output");
  return copy;
}

}  // namespace velmora::preparation
