// The measuring side of bench/run-share: starts N share_client processes for
// each way of loading, releases all N at one instant, and takes from each the
// time it had loaded the library; then sums their memory and lets them go.
// The ways take turns, one burst each per round, after one burst each that
// warms the page cache and is not counted.
//
//   share_burst [--verbose] CLIENT LIBRARY PROCESSES ROUNDS WAY...
//
// Prints, for each way, over its rounds: the time from the release to each
// process having loaded (median, p90, p99 over every process of every round),
// the median time from a process's own start of the load, the median CPU
// time a process spent on its load (its own work, without the waits), the
// wall time until
// all N had loaded and the Pss sum (medians over the rounds), the Pss of the
// library's own mappings, and the median count of context switches a process
// made in its life (its hand-offs; the wait for the release is one). Then
// each way against the baseline ("plain" when given, else the first way).
// Figures are printed, never judged. --verbose shows each burst's own
// figures on standard error. The ways: daemon, plain, private (see
// share_client) and pool, the daemon way against a reference server that
// runs at /run/reference-pool.sock.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Where run-share starts bench/reference_server --pool 8 for the pool way:
// the daemon way's client, asking that server instead of the daemon.
constexpr const char* kPoolSocket = "/run/reference-pool.sock";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "share_burst: %s\n", why.c_str());
  std::exit(1);
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

// Reads until `want` bytes came or every writer closed, within 60 s.
std::string read_all(int fd, std::size_t want) {
  std::string got;
  const std::int64_t end = now_ns() + 60'000'000'000LL;
  char buffer[4096];
  while (got.size() < want) {
    pollfd watched{fd, POLLIN, 0};
    const int left_ms = static_cast<int>(std::max<std::int64_t>(0, (end - now_ns()) / 1000000));
    const int ready = ::poll(&watched, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) die("the clients did not report within 60 s");
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The Pss of the whole process, and of the mappings whose name holds `name`
// (kB).
std::pair<long, long> pss_of(pid_t pid, const std::string& name) {
  long total = 0;
  long mine_kib = 0;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool mine = false;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Pss:") {
      long kib = 0;
      words >> kib;
      total += kib;
      if (mine) mine_kib += kib;
    } else if (!first.empty() && first.back() != ':') {
      mine = line.find(name) != std::string::npos;  // a mapping's first line
    }
  }
  return {total, mine_kib};
}

// The context switches the process has made, voluntary and not.
double switches_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double count = 0;
  while (std::getline(status, line))
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      count += std::atof(line.c_str() + line.find(':') + 1);
  return count;
}

struct Burst {
  std::vector<double> from_release_ms;
  std::vector<double> own_ms;
  std::vector<double> cpu_ms;
  double all_loaded_ms = 0;
  double pss_mib = 0;
  double library_mib = 0;
  std::vector<double> switches;
};

// One burst: N processes of one way, released together.
Burst run_burst(const std::string& client, const std::string& library, const std::string& way,
                const std::string& mapping, int processes) {
  Pipe release, ready, report, hold;
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Moved out of the way first, then to 3-6: dup2 clears close-on-exec
      // on the copies.
      const int ends[] = {release.read, ready.write, report.write, hold.read};
      int high[4];
      for (int k = 0; k < 4; ++k)
        if ((high[k] = ::fcntl(ends[k], F_DUPFD_CLOEXEC, 100)) < 0) ::_exit(127);
      for (int k = 0; k < 4; ++k)
        if (::dup2(high[k], 3 + k) < 0) ::_exit(127);
      if (way == "pool")
        ::execl(client.c_str(), client.c_str(), "daemon", library.c_str(), kPoolSocket, static_cast<char*>(nullptr));
      else
        ::execl(client.c_str(), client.c_str(), way.c_str(), library.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  ::close(release.read);
  ::close(ready.write);
  ::close(report.write);
  ::close(hold.read);

  if (read_all(ready.read, static_cast<std::size_t>(processes)).size() != static_cast<std::size_t>(processes))
    die("a client ended before it was ready (" + way + ")");
  ::close(ready.read);
  const std::int64_t released = now_ns();
  ::close(release.write);

  std::string lines;
  for (std::size_t count = 0; count < static_cast<std::size_t>(processes);) {
    std::string more = read_all(report.read, 1);
    if (more.empty()) die("a client ended without reporting (" + way + ")");
    lines += more;
    count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  ::close(report.read);

  Burst burst;
  std::istringstream reports(lines);
  std::string line;
  std::int64_t last = released;
  while (std::getline(reports, line)) {
    long long start = 0;
    long long done = 0;
    long long cpu = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %lld", &start, &done, &cpu) != 3) die("client (" + way + "): " + line);
    burst.from_release_ms.push_back(static_cast<double>(done - released) / 1e6);
    burst.own_ms.push_back(static_cast<double>(done - start) / 1e6);
    burst.cpu_ms.push_back(static_cast<double>(cpu) / 1e6);
    last = std::max<std::int64_t>(last, done);
  }
  burst.all_loaded_ms = static_cast<double>(last - released) / 1e6;
  long pss = 0;
  long library_pss = 0;
  for (pid_t pid : pids) {
    auto [total, mine] = pss_of(pid, mapping);
    burst.switches.push_back(switches_of(pid));
    pss += total;
    library_pss += mine;
  }
  burst.pss_mib = static_cast<double>(pss) / 1024;
  burst.library_mib = static_cast<double>(library_pss) / 1024;

  ::close(hold.write);
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return burst;
}

// The nearest-rank percentile of `values`.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

struct Figures {
  double median = 0, p90 = 0, p99 = 0, own_median = 0, cpu = 0, all_loaded = 0, pss = 0, library = 0, switches = 0;
};

Figures summarize(const std::vector<Burst>& bursts) {
  std::vector<double> from_release, own, cpu, all_loaded, pss, library, switches;
  for (const Burst& b : bursts) {
    from_release.insert(from_release.end(), b.from_release_ms.begin(), b.from_release_ms.end());
    own.insert(own.end(), b.own_ms.begin(), b.own_ms.end());
    cpu.insert(cpu.end(), b.cpu_ms.begin(), b.cpu_ms.end());
    all_loaded.push_back(b.all_loaded_ms);
    pss.push_back(b.pss_mib);
    library.push_back(b.library_mib);
    switches.insert(switches.end(), b.switches.begin(), b.switches.end());
  }
  return Figures{percentile(from_release, 0.5), percentile(from_release, 0.9), percentile(from_release, 0.99),
                 percentile(own, 0.5), percentile(cpu, 0.5), percentile(all_loaded, 0.5), percentile(pss, 0.5),
                 percentile(library, 0.5), percentile(switches, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
  if (verbose) {
    ++argv;
    --argc;
  }
  if (argc < 6) {
    std::fprintf(stderr, "usage: share_burst [--verbose] CLIENT LIBRARY PROCESSES ROUNDS WAY...\n");
    return 2;
  }
  const std::string client = argv[1];
  const std::string library = argv[2];
  const int processes = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);
  const std::vector<std::string> ways(argv + 5, argv + argc);
  if (processes < 1 || rounds < 1) die("PROCESSES and ROUNDS must be positive");
  char* real = ::realpath(library.c_str(), nullptr);
  if (!real) die("no library " + library);
  // What each way's mappings of the library are called in /proc/PID/smaps.
  const std::map<std::string, std::string> mapping{
      {"daemon", "/memfd:backing_file"},
      {"plain", real},
      {"private", "/memfd:private_copy"},
      {"pool", "/memfd:reference_copy"}};
  for (const std::string& way : ways)
    if (!mapping.contains(way)) die("unknown way " + way);

  for (const std::string& way : ways) (void)run_burst(client, library, way, mapping.at(way), processes);
  std::map<std::string, std::vector<Burst>> bursts;
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < ways.size(); ++i) {
      const std::string& way = ways[(i + static_cast<std::size_t>(round)) % ways.size()];
      bursts[way].push_back(run_burst(client, library, way, mapping.at(way), processes));
      if (verbose) {
        const Burst& b = bursts[way].back();
        std::fprintf(stderr, "  round %d %-8s median %.2f ms, all loaded %.2f ms, Pss %.1f MiB\n", round + 1,
                     way.c_str(), percentile(b.from_release_ms, 0.5), b.all_loaded_ms, b.pss_mib);
      }
    }

  std::printf("%-9s %9s %9s %9s %11s %9s %11s %10s %12s %9s\n", "", "median", "p90", "p99", "own median", "cpu",
              "all loaded", "Pss sum", "the library", "switches");
  std::map<std::string, Figures> figures;
  for (const std::string& way : ways) {
    const Figures f = summarize(bursts[way]);
    figures[way] = f;
    std::printf("%-9s %6.2f ms %6.2f ms %6.2f ms %8.2f ms %6.2f ms %8.2f ms %6.1f MiB %8.1f MiB %9.0f\n",
                way.c_str(), f.median, f.p90, f.p99, f.own_median, f.cpu, f.all_loaded, f.pss, f.library, f.switches);
  }
  const std::string base = figures.contains("plain") ? "plain" : ways.front();
  const Figures& b = figures[base];
  for (const std::string& way : ways) {
    if (way == base) continue;
    const Figures& f = figures[way];
    std::printf("%-9s %8.2fx %8.2fx %8.2fx %10.2fx %8.2fx %10.2fx %9.2fx   (against %s)\n", way.c_str(),
                f.median / b.median, f.p90 / b.p90, f.p99 / b.p99, f.own_median / b.own_median, f.cpu / b.cpu,
                f.all_loaded / b.all_loaded, f.pss / b.pss, base.c_str());
  }
  // The same ratios taken round by round (each way's burst against the
  // baseline's of the same round, which ran next to it) and their median:
  // a slow drift of the machine's speed cancels out of these.
  std::printf("each round against %s, median of the rounds:\n", base.c_str());
  for (const std::string& way : ways) {
    if (way == base) continue;
    std::vector<double> median, p90, all_loaded;
    for (std::size_t r = 0; r < bursts[way].size(); ++r) {
      const Burst& f = bursts[way][r];
      const Burst& g = bursts[base][r];
      median.push_back(percentile(f.from_release_ms, 0.5) / percentile(g.from_release_ms, 0.5));
      p90.push_back(percentile(f.from_release_ms, 0.9) / percentile(g.from_release_ms, 0.9));
      all_loaded.push_back(f.all_loaded_ms / g.all_loaded_ms);
    }
    std::printf("%-9s %8.2fx %8.2fx %42.2fx\n", way.c_str(), percentile(median, 0.5), percentile(p90, 0.5),
                percentile(all_loaded, 0.5));
  }
  std::free(real);
  return 0;
}
