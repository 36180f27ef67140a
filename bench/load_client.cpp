// load_client: drives a vrel_cached socket (or the reference server) and
// prints what it measured.
//
//   load_client [--socket PATH] [--library PATH] [--threads 1,4,16]
//               [--duration S] [--warmup S] [--requests N]
//       N client threads each loop over one whole exchange: connect, send
//       Request with the library's descriptor, receive the reply, close the
//       received descriptor, close the socket. After the warm-up it records
//       the latency of every exchange for the duration (or until N exchanges
//       were made) and prints, for every thread count, one line:
//         threads=4 requests=... errors=... seconds=... rps=... p50_us=... p99_us=... max_us=...
//   load_client --fill [--socket PATH] [--library PATH] [--offset N]
//       Fills the cache for the library as a root client does: on New it
//       writes the library's bytes into the module file and answers
//       InitSuccessful with the offset, then checks that Found comes back.
//   load_client --hold [--socket PATH] [--library PATH] [--hold-seconds S]
//       Takes New for the library and stays silent, holding the entry, until
//       SIGTERM/SIGINT or the time is up; then answers InitFailed.
//   load_client --idle N [--socket PATH] [--hold-seconds S] [--keep [--retry-ms MS]]
//       Opens N connections that send nothing, prints "ready N", and keeps
//       them open until SIGTERM/SIGINT or the time is up. With --keep, a
//       connection that the server closes (its request's time limit, or a
//       refusal) is opened again MS milliseconds later (default 100), so
//       that N stay open or are being tried, as a hostile user would.
//
// --as-uid U (any mode) first drops to uid and gid U, with no groups.
//
// Every mode ends by itself: a measurement that does not finish within its
// time plus a grace period is reported and the process exits with status 3.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::bench::receive_reply;
using velmora::bench::Reply;

constexpr unsigned char kRequest = 1;
constexpr unsigned char kNew = 2;
constexpr unsigned char kFound = 3;
constexpr unsigned char kNoFile = 4;
constexpr unsigned char kInitSuccessful = 5;
constexpr unsigned char kInitFailed = 6;

struct Options {
  std::string socket_path = "/run/vrel_cache";
  std::string library = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  std::vector<int> threads = {1, 4, 16};
  double duration = 3.0;
  double warmup = 0.5;
  long requests = 0;  // 0: run for `duration`
  enum class Mode { Measure, Fill, Hold, Idle } mode = Mode::Measure;
  std::uint64_t offset = 4096;
  int idle = 0;
  double hold_seconds = 120.0;
  bool keep = false;
  double retry_ms = 100;
  long as_uid = -1;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "load_client: %s (see the comment at the top of load_client.cpp)\n", what.c_str());
  std::exit(2);
}

double parse_number(const char* flag, const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high))
    usage_error(std::string("bad value for ") + flag + ": " + text);
  return value;
}

std::vector<int> parse_threads(const char* text) {
  std::vector<int> counts;
  std::string list = text;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    counts.push_back(static_cast<int>(parse_number("--threads", item.c_str(), 1, 1024)));
    start = comma + 1;
  }
  return counts;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--socket") options.socket_path = value();
    else if (flag == "--library") options.library = value();
    else if (flag == "--threads") options.threads = parse_threads(value());
    else if (flag == "--duration") options.duration = parse_number("--duration", value(), 0.01, 600);
    else if (flag == "--warmup") options.warmup = parse_number("--warmup", value(), 0, 60);
    else if (flag == "--requests") options.requests = static_cast<long>(parse_number("--requests", value(), 1, 1e9));
    else if (flag == "--offset") options.offset = static_cast<std::uint64_t>(parse_number("--offset", value(), 0, 1e18));
    else if (flag == "--hold-seconds") options.hold_seconds = parse_number("--hold-seconds", value(), 0, 3600);
    else if (flag == "--fill") options.mode = Options::Mode::Fill;
    else if (flag == "--hold") options.mode = Options::Mode::Hold;
    else if (flag == "--keep") options.keep = true;
    else if (flag == "--retry-ms") options.retry_ms = parse_number("--retry-ms", value(), 0, 60000);
    else if (flag == "--as-uid") options.as_uid = static_cast<long>(parse_number("--as-uid", value(), 0, 4294967294.0));
    else if (flag == "--idle") {
      options.mode = Options::Mode::Idle;
      options.idle = static_cast<int>(parse_number("--idle", value(), 1, 100000));
    } else usage_error("unknown argument " + flag);
  }
  return options;
}

// A connected socket, or -1 with errno set.
int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    int saved = errno;
    ::close(socket);
    errno = saved;
    return -1;
  }
  return socket;
}

bool send_message(int socket, const unsigned char* data, std::size_t length, int fd) {
  return velmora::bench::send_message(socket, data, length, fd, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool send_request(int socket, int library) { return send_message(socket, &kRequest, 1, library); }

bool send_result(int socket, unsigned char tag, std::uint64_t offset) {
  unsigned char data[9] = {tag};
  velmora::bench::put_offset(data + 1, offset);
  return send_message(socket, data, sizeof data, -1);
}

int open_library(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "load_client: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// ---------------------------------------------------------------------------
// Measuring

// One whole exchange that must end in Found; false when anything else happened.
bool one_exchange(const std::string& path, int library) {
  int socket = connect_to(path);
  if (socket < 0) return false;
  bool ok = send_request(socket, library);
  if (ok) {
    Reply reply = receive_reply(socket);
    ok = reply.length == 9 && reply.tag == kFound && reply.fd >= 0 && !reply.truncated;
    if (reply.fd >= 0) ::close(reply.fd);
  }
  ::close(socket);
  return ok;
}

struct Worker {
  std::vector<std::uint32_t> latencies_ns;  // saturates at ~4.3 s
  long errors = 0;
};

struct Round {
  long requests = 0;
  long errors = 0;
  double seconds = 0;
  double rps = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};

// Runs `threads` workers through warm-up and measurement.
void run_round(const Options& options, int library, int threads, Round& round) {
  std::vector<Worker> workers(threads);
  std::atomic<long> remaining{options.requests};
  const bool counted = options.requests > 0;
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.warmup));
  // A counted round runs until its count is spent, but never beyond a minute.
  const double limit = counted ? 60.0 : options.duration;
  const auto measure_until = measure_from + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(limit));

  std::mutex done_mutex;
  std::condition_variable done_changed;
  int done = 0;
  std::vector<Clock::time_point> finished(threads);

  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      Worker& worker = workers[t];
      worker.latencies_ns.reserve(counted ? 1024 : static_cast<std::size_t>(200000 * options.duration / threads));
      for (;;) {
        auto before = Clock::now();
        if (before >= measure_until) break;
        bool measuring = before >= measure_from;
        if (measuring && counted && remaining.fetch_sub(1, std::memory_order_relaxed) <= 0) break;
        bool ok = one_exchange(options.socket_path, library);
        if (!measuring) continue;
        auto after = Clock::now();
        if (!ok) ++worker.errors;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count();
        worker.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
      }
      finished[t] = Clock::now();
      std::lock_guard guard(done_mutex);
      ++done;
      done_changed.notify_one();
    });
  }

  {
    // A server that stopped answering leaves workers blocked for good; the
    // process then ends without waiting for them.
    std::unique_lock guard(done_mutex);
    if (!done_changed.wait_until(guard, measure_until + std::chrono::seconds(5), [&] { return done == threads; })) {
      std::fprintf(stderr, "load_client: %d threads: the server stopped answering; giving up\n", threads);
      std::fflush(stdout);
      _exit(3);
    }
  }
  for (auto& thread : running) thread.join();

  std::vector<std::uint32_t> all;
  for (auto& worker : workers) {
    all.insert(all.end(), worker.latencies_ns.begin(), worker.latencies_ns.end());
    round.errors += worker.errors;
  }
  std::sort(all.begin(), all.end());
  round.requests = static_cast<long>(all.size());
  auto last = *std::max_element(finished.begin(), finished.end());
  round.seconds = std::chrono::duration<double>(std::max(last, measure_from) - measure_from).count();
  round.rps = round.seconds > 0 ? round.requests / round.seconds : 0;
  if (!all.empty()) {
    auto rank = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))] / 1000.0; };
    round.p50_us = rank(0.50);
    round.p99_us = rank(0.99);
    round.max_us = all.back() / 1000.0;
  }
}

int measure(const Options& options) {
  int library = open_library(options.library);
  // A first exchange tells a server that does not answer Found at all from
  // one that is slow.
  if (!one_exchange(options.socket_path, library)) {
    std::fprintf(stderr, "load_client: %s did not answer Found for %s (is the cache filled? try --fill)\n",
                 options.socket_path.c_str(), options.library.c_str());
    return 1;
  }
  int status = 0;
  for (int threads : options.threads) {
    Round round;
    run_round(options, library, threads, round);
    std::printf("threads=%d requests=%ld errors=%ld seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
                threads, round.requests, round.errors, round.seconds, round.rps, round.p50_us, round.p99_us,
                round.max_us);
    std::fflush(stdout);
    if (round.errors > 0) status = 1;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Filling, holding, idling

// Waits for SIGTERM or SIGINT (blocked in main) or the end of `seconds`.
void wait_for_stop(double seconds) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&stop, nullptr, &timeout) >= 0) return;
    if (errno != EINTR && errno != EAGAIN) return;
  }
}

void set_receive_timeout(int socket, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Copies the whole library into the module file with write().
bool copy_into(int library, int module) {
  static char buffer[1 << 16];
  off_t position = 0;
  for (;;) {
    ssize_t n = ::pread(library, buffer, sizeof buffer, position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(module, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      written += w;
    }
    position += n;
  }
}

// Requests the library and returns the reply, or exits with a message.
Reply request_or_die(const Options& options, int library, int& socket) {
  socket = connect_to(options.socket_path);
  if (socket < 0) {
    std::fprintf(stderr, "load_client: cannot connect to %s: %s\n", options.socket_path.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  set_receive_timeout(socket, 5);
  if (!send_request(socket, library)) {
    std::fprintf(stderr, "load_client: sending Request failed: %s\n", std::strerror(errno));
    std::exit(1);
  }
  Reply reply = receive_reply(socket);
  if (reply.length <= 0) {
    std::fprintf(stderr, "load_client: no reply from %s\n", options.socket_path.c_str());
    std::exit(1);
  }
  return reply;
}

int fill(const Options& options) {
  int library = open_library(options.library);
  int socket;
  Reply reply = request_or_die(options, library, socket);
  if (reply.tag == kFound) {
    std::printf("already cached: %s offset=%llu\n", options.library.c_str(),
                static_cast<unsigned long long>(reply.offset));
    return 0;
  }
  if (reply.tag == kNoFile) {
    std::fprintf(stderr, "load_client: got NoFile for %s (a fill needs uid 0)\n", options.library.c_str());
    return 1;
  }
  if (reply.tag != kNew || reply.length != 1 || reply.fd < 0) {
    std::fprintf(stderr, "load_client: unexpected reply (tag %d, %zd bytes)\n", reply.tag, reply.length);
    return 1;
  }
  if (!copy_into(library, reply.fd)) {
    std::fprintf(stderr, "load_client: writing the module file failed: %s\n", std::strerror(errno));
    send_result(socket, kInitFailed, 0);
    return 1;
  }
  ::close(reply.fd);
  if (!send_result(socket, kInitSuccessful, options.offset)) {
    std::fprintf(stderr, "load_client: sending InitSuccessful failed: %s\n", std::strerror(errno));
    return 1;
  }
  // The daemon closes once the copy is sealed and counted.
  char byte;
  while (::recv(socket, &byte, 1, 0) > 0) {
  }
  ::close(socket);

  reply = request_or_die(options, library, socket);
  if (reply.fd >= 0) ::close(reply.fd);
  ::close(socket);
  if (reply.tag != kFound || reply.offset != options.offset) {
    std::fprintf(stderr, "load_client: after the fill the daemon answered tag %d, not Found\n", reply.tag);
    return 1;
  }
  std::printf("filled: %s offset=%llu\n", options.library.c_str(), static_cast<unsigned long long>(reply.offset));
  return 0;
}

int hold(const Options& options) {
  int library = open_library(options.library);
  int socket;
  Reply reply = request_or_die(options, library, socket);
  if (reply.tag != kNew) {
    std::fprintf(stderr, "load_client: expected New for %s, got tag %d\n", options.library.c_str(), reply.tag);
    if (reply.fd >= 0) ::close(reply.fd);
    return 1;
  }
  std::printf("holding %s\n", options.library.c_str());
  std::fflush(stdout);
  wait_for_stop(options.hold_seconds);
  send_result(socket, kInitFailed, 0);
  ::close(reply.fd);
  ::close(socket);
  std::printf("released\n");
  return 0;
}

// Whether SIGTERM or SIGINT (blocked in main) is pending; takes it.
bool stop_requested() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  timespec now{0, 0};
  return sigtimedwait(&stop, nullptr, &now) >= 0;
}

// Keeps `sockets` open until a stop or the end of the hold: each one the
// server closes is opened again after the retry delay.
void keep_open(const Options& options, std::vector<int>& sockets) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.hold_seconds));
  const auto retry = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(options.retry_ms));
  std::vector<Clock::time_point> reopen_at(sockets.size());
  std::vector<pollfd> polled(sockets.size());
  while (Clock::now() < until && !stop_requested()) {
    // Wakes for a closed connection, the next reopening that is due, or at
    // the latest after 200 ms to look for a stop: the flood itself should
    // cost the machine little.
    auto wake = Clock::now() + std::chrono::milliseconds(200);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      polled[i] = {sockets[i], POLLIN, 0};
      if (sockets[i] < 0) wake = std::min(wake, reopen_at[i]);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
    const auto now = Clock::now();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (sockets[i] >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ::close(sockets[i]);
        sockets[i] = -1;
        reopen_at[i] = now + retry;
      }
      if (sockets[i] < 0 && now >= reopen_at[i]) {
        sockets[i] = connect_to(options.socket_path);
        if (sockets[i] < 0) reopen_at[i] = now + retry;
      }
    }
  }
}

int idle(const Options& options) {
  std::vector<int> sockets;
  sockets.reserve(options.idle);
  for (int i = 0; i < options.idle; ++i) {
    int socket = connect_to(options.socket_path);
    if (socket < 0) {
      std::fprintf(stderr, "load_client: connection %d of %d failed: %s\n", i + 1, options.idle,
                   std::strerror(errno));
      for (int open : sockets) ::close(open);
      return 1;
    }
    sockets.push_back(socket);
  }
  std::printf("ready %d\n", options.idle);
  std::fflush(stdout);
  if (options.keep) {
    keep_open(options, sockets);
  } else {
    wait_for_stop(options.hold_seconds);
  }
  for (int socket : sockets) if (socket >= 0) ::close(socket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (options.as_uid >= 0) {
    const auto id = static_cast<uid_t>(options.as_uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      std::fprintf(stderr, "load_client: cannot drop to uid %ld: %s\n", options.as_uid, std::strerror(errno));
      return 1;
    }
  }
  // Blocked before any thread exists, so that only wait_for_stop takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (options.mode == Options::Mode::Hold || options.mode == Options::Mode::Idle)
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  switch (options.mode) {
    case Options::Mode::Measure: return measure(options);
    case Options::Mode::Fill: return fill(options);
    case Options::Mode::Hold: return hold(options);
    case Options::Mode::Idle: return idle(options);
  }
  return 2;
}
