// The measuring side of bench/run-audit: starts N processes of one program,
// plainly and through the audit module, releases all N of a burst at one
// instant and takes the time from that instant until each had exited.
//
//   start_burst N ROUNDS MODULE STOPPER -- PROGRAM ARG...
//
// Each round runs one burst of each way, in turns (the first way alternates
// from round to round), after one uncounted burst of each that warms the
// page cache. Prints for each way the time from the release to a process's
// exit (median and p90 over every process of every round), the wall time
// until all N had exited (median over the rounds), and the median of the
// rounds' own ratios of the audited burst's median to the plain one's (each
// burst against the plain burst of its round, which cancels a slow drift of
// the machine). Then one more burst of each way whose processes stop as
// they end (STOPPER, preloaded, raises SIGSTOP in a destructor): the sum
// of their Pss, with every library still mapped. Figures are printed, never
// judged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "start_burst: %s\n", why.c_str());
  std::exit(1);
}

double now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Way {
  const char* name;
  std::vector<std::string> environment;  // added to this process's
};

// The environment of one way: this process's without LD_AUDIT and
// LD_PRELOAD, and the way's own.
std::vector<std::string> environment_of(const Way& way, const char* preload) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_AUDIT=", 9) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) all.emplace_back(*e);
  all.insert(all.end(), way.environment.begin(), way.environment.end());
  if (preload) all.push_back(std::string("LD_PRELOAD=") + preload);
  return all;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::uint64_t pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10);
  return 0;
}

struct Burst {
  std::vector<double> exit_ms;  // each process's, from the release
  double wall_ms = 0;
  std::uint64_t pss_kib = 0;  // with a stopper
};

// One burst of n processes of argv, released at once. With a stopper, the
// processes stop as they end; their Pss is summed before they may go on.
Burst run_burst(int n, std::vector<std::string> args, const Way& way, const char* stopper) {
  std::vector<std::string> env = environment_of(way, stopper);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) die("pipe");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(release[1]);
      char byte;
      while (::read(release[0], &byte, 1) < 0) {
      }
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  ::close(release[0]);
  ::close(null);
  Burst burst;
  const double start = now_ms();
  ::close(release[1]);  // the release: every child's read ends at once
  if (stopper) {
    for (int stopped = 0; stopped < n;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WUNTRACED);
      if (pid < 0) die("waitpid");
      if (WIFSTOPPED(status)) ++stopped;
      else die("a process of the Pss burst ended without stopping");
    }
    for (pid_t pid : pids) burst.pss_kib += pss_kib(pid);
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
  }
  for (int left = n; left > 0;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) die("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the program failed in a burst (" + args[0] + ")");
    burst.exit_ms.push_back(now_ms() - start);
    --left;
  }
  burst.wall_ms = *std::max_element(burst.exit_ms.begin(), burst.exit_ms.end());
  return burst;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0)
    die("usage: start_burst N ROUNDS MODULE STOPPER -- PROGRAM ARG...");
  const int n = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  if (n < 1 || rounds < 1) die("N and ROUNDS must be positive");
  const char* stopper = argv[4];
  std::vector<std::string> program(argv + 6, argv + argc);
  const Way ways[2] = {{"plain", {}}, {"audit", {std::string("LD_AUDIT=") + argv[3]}}};

  for (const Way& way : ways) run_burst(n, program, way, nullptr);  // warm-up
  std::vector<double> all[2], walls[2], medians[2], ratios;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      int w = (round + k) % 2;
      Burst burst = run_burst(n, program, ways[w], nullptr);
      all[w].insert(all[w].end(), burst.exit_ms.begin(), burst.exit_ms.end());
      walls[w].push_back(burst.wall_ms);
      medians[w].push_back(quantile(burst.exit_ms, 0.5));
    }
    ratios.push_back(medians[1].back() / medians[0].back());
  }
  std::uint64_t pss[2] = {run_burst(n, program, ways[0], stopper).pss_kib, run_burst(n, program, ways[1], stopper).pss_kib};

  std::printf("%-6s %10s %10s %10s %12s\n", "way", "median ms", "p90 ms", "wall ms", "Pss sum MiB");
  for (int w = 0; w < 2; ++w)
    std::printf("%-6s %10.2f %10.2f %10.2f %12.1f\n", ways[w].name, quantile(all[w], 0.5), quantile(all[w], 0.9),
                quantile(walls[w], 0.5), static_cast<double>(pss[w]) / 1024.0);
  std::printf("audit/plain: median %.3f (median of the rounds' own ratios %.3f), wall %.3f, Pss %.3f\n",
              quantile(all[1], 0.5) / quantile(all[0], 0.5), quantile(ratios, 0.5),
              quantile(walls[1], 0.5) / quantile(walls[0], 0.5),
              pss[0] ? static_cast<double>(pss[1]) / static_cast<double>(pss[0]) : 0.0);
  return 0;
}
