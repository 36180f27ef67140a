/*
 * Forks a child that gives up root, runs the caller's checks there and sends their text back over
 * a pipe. An empty text means success throughout, so the parent adds its own message only when the
 * child died by a signal or left a non-zero status without reporting.
 */
#include "support/as_nobody.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::test {
namespace {

// Writes all of `text` (a child's report) to `fd`.
void write_all(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string failed_call(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string as_nobody(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed_call("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Built before the closes, which could overwrite errno.
    std::string why = failed_call("fork");
    ::close(report[0]);
    ::close(report[1]);
    return why;
  }
  if (pid == 0) {
    ::close(report[0]);
    std::string outcome;
    // Groups, then gid, then uid: once setuid has dropped root, the process may no longer change
    // the other two.
    if (::setgroups(0, nullptr) != 0) outcome = failed_call("setgroups(0)");
    else if (::setgid(kNobody) != 0) outcome = failed_call("setgid(65534)");
    else if (::setuid(kNobody) != 0) outcome = failed_call("setuid(65534)");
    else outcome = body();
    write_all(report[1], outcome);
    ::_exit(outcome.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  // Drains the pipe up to end of file before waitpid; the other way round, a report larger than
  // the pipe would block the child's write and hang both.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return outcome + "the uid 65534 child was killed by signal " + std::to_string(WTERMSIG(status));
  // Reached when, say, `body` itself calls exit(3).
  if (outcome.empty() && WEXITSTATUS(status) != 0)
    return "the uid 65534 child exited with status " + std::to_string(WEXITSTATUS(status));
  return outcome;
}

}  // namespace velmora::test
