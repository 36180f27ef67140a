/*
 * Spawns a program, waits for it and returns its exit status with what it wrote. The public
 * runners all end in run(), which keeps the two output streams in memfds unless standard output is
 * sent elsewhere. The usage checks sit on top and run the client once for each case.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fds.hpp"

extern char** environ;

namespace velmora::test {

namespace {

// Runs `program` with `args`; its standard output goes to `stdout_path`
// when one is given, else onto `stdout_fd` when that is one, else into `out`.
Outcome run(const char* program, std::vector<std::string> args, const char* stdout_path, int stdout_fd) {
  // The program's name becomes argv[0]. The insertion has to come before the pointers are taken,
  // since it moves the strings.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A memfd needs no reader while the child writes, so both streams can be read after the exit
  // without a deadlock.
  int out = ::memfd_create("stdout", MFD_CLOEXEC);
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without O_CREAT or O_TRUNC the path must exist already and keeps its length.
  if (stdout_path)
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  Outcome run;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 137; one that could not be spawned leaves the default
    // -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = contents_of(out);
  run.err = contents_of(err);
  ::close(out);
  ::close(err);
  return run;
}

}  // namespace

Outcome run_program(const char* program, std::vector<std::string> args, const char* stdout_path) {
  return run(program, std::move(args), stdout_path, -1);
}

Outcome run_program_to_closed_pipe(const char* program, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return {};
  }
  ::close(pipe_fds[0]);
  // The reading end must be closed by now, so that the program's writes fail with EPIPE or raise
  // SIGPIPE, which shows as 128 + 13 = 141.
  Outcome outcome = run(program, std::move(args), nullptr, pipe_fds[1]);
  ::close(pipe_fds[1]);
  return outcome;
}

Outcome vrel_client(std::vector<std::string> args, const char* stdout_path) {
  return run_program(VELMORA_VREL_CLIENT, std::move(args), stdout_path);
}

Outcome vrel_cached(std::vector<std::string> args) { return run_program(VRELCACHED_PATH, std::move(args), nullptr); }

void expect_usage_errors(std::span<const UsageCase> cases) {
  for (const UsageCase& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Outcome run = vrel_client(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(std::string("vrel_client: ") + c.complaint), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'vrel_client --help'."), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace velmora::test
