/*
 * Forks, runs the body in the child and carries its string back to the parent through a pipe.
 */
#include "support/in_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

std::string in_child(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string outcome = body();
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[4096];
  // Reading to the end before waiting lets the child finish a report larger than the pipe holds;
  // that end comes only because the parent closed its own write end.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    outcome += " (the child ended with status " + std::to_string(status) + ")";
  return outcome;
}

}  // namespace velmora::test
