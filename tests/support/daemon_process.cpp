#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fds.hpp"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// The inode of the socket file at the daemon's path, 0 when there is none.
ino_t socket_inode() {
  struct stat st {};
  if (::lstat(kSocketPath, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_ino;
}

// Whether a daemon has finished setting up its socket: the last step is the
// mode change, after listen. Probing by connecting would start sessions that
// the daemon logs as failed.
bool socket_ready(ino_t stale) {
  struct stat st {};
  // A socket left by an earlier daemon may already have mode 0666, so its inode, noted before the
  // fork, is ruled out.
  return ::lstat(kSocketPath, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino != stale &&
         (st.st_mode & 07777) == 0666;
}

// A pipe made by a child running as `owner`, its two ends passed back.
void pipe_of(uid_t owner, int pipe_fds[2]) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  const pid_t maker = ::fork();
  if (maker < 0) throw std::runtime_error("fork failed");
  if (maker == 0) {
    int ends[2];
    const std::uint8_t byte = 1;
    if (::setgid(owner) != 0 || ::setuid(owner) != 0 || ::pipe2(ends, O_CLOEXEC) != 0 ||
        send_with_fds(pair[1], {&byte, 1}, ends) != 1)
      ::_exit(1);
    ::_exit(0);
  }
  ::close(pair[1]);
  Received received = receive_with_fds(pair[0]);
  ::close(pair[0]);
  int status = 0;
  ::waitpid(maker, &status, 0);
  if (status != 0 || received.fds.size() != 2) {
    close_all(received.fds);
    throw std::runtime_error("no pipe of uid " + std::to_string(owner));
  }
  pipe_fds[0] = received.fds[0];
  pipe_fds[1] = received.fds[1];
}

// Writes filler bytes into the pipe `write_end` until it takes no more; the
// description is blocking again afterwards.
void fill_pipe(int write_end) {
  const int flags = ::fcntl(write_end, F_GETFL);
  if (flags < 0 || ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::runtime_error("could not make the pipe non-blocking");
  const std::string block(4096, '.');
  while (::write(write_end, block.data(), block.size()) > 0) {
  }
  const int error = errno;
  if (::fcntl(write_end, F_SETFL, flags) != 0 || error != EAGAIN) throw std::runtime_error("could not fill the pipe");
}

}  // namespace

DaemonProcess::DaemonProcess(Options options) : stale_socket_(socket_inode()) {
  int pipe_fds[2];
  if (options.stderr_pipe_owner)
    pipe_of(*options.stderr_pipe_owner, pipe_fds);
  else if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (options.stderr_pipe_filled) fill_pipe(pipe_fds[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test process that dies takes its daemon along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::umask(options.umask);
    // Opened while this is root: a daemon of its own uid could not reach the
    // program inside a checkout under a directory of mode 0700 (root's home).
    const int program = ::open(VRELCACHED_PATH, O_PATH | O_CLOEXEC);
    if (program < 0) ::_exit(127);
    if (options.max_descriptors) {
      const rlimit limit{*options.max_descriptors, *options.max_descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (options.capability_bounding_set) {
      const auto& kept = *options.capability_bounding_set;
      for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability)
        if (std::find(kept.begin(), kept.end(), capability) == kept.end() &&
            ::prctl(PR_CAPBSET_DROP, capability) != 0)
          ::_exit(125);
    }
    if (!options.cgroup_procs.empty()) {
      const int procs = ::open(options.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(124);
      ::close(procs);
    }
    if (options.max_tasks) {
      const rlimit limit{*options.max_tasks, *options.max_tasks};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(123);
    }
    if (options.own_uid) {
      const uid_t uid = *options.own_uid;
      const auto& ambient = options.ambient_capabilities;
      // Kept across the change of uid as permitted ones, then made the only
      // effective, inheritable and ambient ones, so that exec keeps them.
      if (!ambient.empty() && ::prctl(PR_SET_KEEPCAPS, 1) != 0) ::_exit(121);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(122);
      if (!ambient.empty()) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
        for (const int capability : ambient) {
          const std::uint32_t bit = CAP_TO_MASK(capability);
          sets[CAP_TO_INDEX(capability)].effective |= bit;
          sets[CAP_TO_INDEX(capability)].permitted |= bit;
          sets[CAP_TO_INDEX(capability)].inheritable |= bit;
        }
        if (::syscall(SYS_capset, &header, sets) != 0) ::_exit(120);
        for (const int capability : ambient)
          if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) ::_exit(119);
      }
      // A change of credentials clears the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    if (options.log_filter)
      ::setenv("VELMORA_LOG", options.log_filter->c_str(), 1);
    else
      ::unsetenv("VELMORA_LOG");
    if (options.listen_fd >= 0) {
      // dup2 onto itself would keep close-on-exec.
      if (options.listen_fd == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(options.listen_fd, 3);
      ::setenv("LISTEN_PID", std::to_string(options.listen_pid_of_another ? 1 : ::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("vrel_cached")};
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (options.close_standard) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    } else {
      ::dup2(pipe_fds[1], STDERR_FILENO);
    }
    ::syscall(SYS_execveat, program, "", argv.data(), environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  stderr_fd_ = pipe_fds[0];
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

bool DaemonProcess::stderr_pipe_full() const {
  int unread = 0;
  const int capacity = ::fcntl(stderr_fd_, F_GETPIPE_SZ);
  if (capacity > 0 && ::ioctl(stderr_fd_, FIONREAD, &unread) == 0 && unread > capacity - 4096) return true;
  // Or a thread of the daemon waits in a write to it: a pipe whose pages
  // are all taken but part-filled (each write of a batch of lines may
  // start a page of its own) takes no more either.
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    if (std::getline(wchan, where) && where.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

DaemonProcess::~DaemonProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stderr_fd_);
}

bool DaemonProcess::wait_until_serving(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (socket_ready(stale_socket_)) return true;
    // A daemon that died during startup ends the wait early instead of using up the limit.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<int> DaemonProcess::wait_for_exit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit gives its status, a signal 128 plus its number: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Returns everything captured since the start, not just the new part. While the daemon lives, the
// call lasts the full `settle` time, as the deadline is fixed on entry and quiet alone does not
// end it.
std::string DaemonProcess::stderr_text(std::chrono::milliseconds settle) {
  auto deadline = Clock::now() + settle;
  for (;;) {
    char buffer[4096];
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
      captured_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // the daemon is gone
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{stderr_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return captured_;
}

bool DaemonProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Searches all captured text, so a message logged before the call also counts.
    if (stderr_text().find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Wakes as soon as more arrives (or the daemon is gone).
    pollfd p{stderr_fd_, POLLIN, 0};
    // A hang-up with no data left means nothing more can come, so the answer is final before the
    // limit. The wait is capped at 100 ms per round.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0 &&
        (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN))
      return stderr_text().find(text) != std::string::npos;
  }
}

std::string DaemonProcess::statistics(std::chrono::milliseconds limit) {
  const std::string head = "[INFO  Velmora] Statistics: ";
  auto count = [&] {
    const std::string& text = stderr_text();
    std::size_t n = 0;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) ++n;
    return n;
  };
  // Counted before the signal so that an older line is not taken for the answer: with two lines
  // captured, the loop below waits for a third.
  const std::size_t before = count();
  ::kill(pid_, SIGUSR1);
  const auto deadline = Clock::now() + limit;
  // The head may arrive before the rest of its line, hence the wait for a closing newline. back()
  // is reached only once a head was found, so captured_ is not empty there.
  while (count() <= before || captured_.back() != '\n') {
    if (Clock::now() >= deadline) return {};
    pollfd p{stderr_fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  const std::size_t at = captured_.rfind(head);
  return captured_.substr(at, captured_.find('\n', at) - at);
}

std::optional<std::uint64_t> statistic(const std::string& line, const std::string& name) {
  // The leading space and the "=" make the match a whole name: "sessions" does not match
  // "max_sessions=4".
  const std::string key = " " + name + "=";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  // stoull stops at the first non-digit, so the fields that follow do no harm; it throws if no
  // number comes after the "=".
  return std::stoull(line.substr(at + key.size()));
}

std::size_t DaemonProcess::open_fd_count() const {
  std::size_t count = 0;
  std::error_code error;
  // With an error_code, a directory that cannot be opened yields an empty range and a count of 0
  // instead of an exception.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error))
    ++count;
  return count;
}

std::chrono::milliseconds DaemonProcess::cpu_time() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The command name may itself hold spaces or parentheses, so counting starts after the last ")",
  // at field 3.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying first keeps fractions of a second: 25 ticks at 100 per second give 250 ms, where
  // dividing first would give 0.
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

// Waits only for the count to fall to `count` or below, and returns the last one seen even on
// timeout.
std::size_t DaemonProcess::wait_for_fd_count(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  std::size_t now = open_fd_count();
  while (now > count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = open_fd_count();
  }
  return now;
}

uid_t own_daemon_uid() {
  // Far above the uids that tests give their clients; pids are unique
  // among the processes running at once.
  return 200000 + static_cast<uid_t>(::getpid());
}

// The caller owns the returned descriptor; -1 means that the connection failed.
int connect_to_daemon() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocketPath);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole read. Silence, an error and end of file
    // all return what has come so far, and `fd` stays open.
    if (::poll(&ready, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmora::test
