#include "connection/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "connection/instance_lock.hpp"
#include "connection/session.hpp"
#include "connection/socket/connection.hpp"
#include "connection/systemd.hpp"
#include "connection/thread_stacks.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr const char* kTarget = "Velmora::connection";
constexpr int kBacklog = 128;
// Connections accepted in a row before the listener looks at its signals.
constexpr int kAcceptsPerPoll = 64;

// Counts the session while it runs.
class RunningSession {
 public:
  explicit RunningSession(Counters* counters) : counters_(counters) {
    if (counters_) counters_->session_started();
  }
  ~RunningSession() {
    if (counters_) counters_->session_ended();
  }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

 private:
  Counters* counters_;
};

// Takes every signal waiting on the signalfd; whether there was one.
bool take_signals(int signals) {
  bool any = false;
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(signals, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

// Waits until the listener has a connection, answering signals meanwhile.
void wait_for_clients(int listener, int signals, const cache::SharedCache& cache,
                      const Counters& counters) {
  pollfd watched[] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
  const nfds_t count = signals >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // accept reports what is wrong
    }
    if (count == 2 && watched[1].revents != 0 && take_signals(signals)) {
      // Like every other line the listener makes, left out for want of
      // memory rather than let the listener end.
      try {
        write_statistics(cache, counters);
      } catch (...) {
      }
    }
    if (watched[0].revents != 0) return;
  }
}

}  // namespace

Result<Fd> listen_on(const std::string& socket_path) {
  // A socket left by an earlier run, or any other file, goes first; what
  // cannot be removed makes bind fail below.
  ::unlink(socket_path.c_str());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail(Error::from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail_errno();
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail_errno();
  if (::listen(listener.get(), kBacklog) != 0) return fail_errno();
  // By path, after binding, so that the umask has no say.
  if (::chmod(socket_path.c_str(), 0666) != 0) return fail_errno();
  return listener;
}

void serve_client(socket::Connection connection, cache::SharedCache cache, SessionFunction session,
                  Counters* counters) noexcept {
  RunningSession running(counters);
  try {
    auto served = session(std::move(connection), std::move(cache), SessionOptions{.counters = counters});
    if (!served) {
      count(counters, &Counters::errors);
      VELMORA_LOG(log::Level::Warn, kTarget, "Client handler failed: " + served.error().message());
    }
  } catch (const std::exception& fault) {
    count(counters, &Counters::errors);
    // Built without allocating: the fault may be std::bad_alloc.
    char line[512];
    int length = std::snprintf(line, sizeof line, "Client thread ended by an internal fault: %s\n", fault.what());
    if (length > 0) {
      [[maybe_unused]] auto written =
          ::write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
  } catch (...) {
    count(counters, &Counters::errors);
    static constexpr char line[] = "Client thread ended by an internal fault\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  }
}

void write_statistics(const cache::SharedCache& cache, const Counters& counters) {
  // The figures are plain numbers, readable even behind a poisoned lock.
  CacheFigures figures = cache->lock()->figures();
  log::write_always(log::Level::Info, "Velmora", statistics_message(figures, counters));
}

namespace {

// Logs a warning whose text `make` builds. The listener must outlive a
// failed allocation, so a line that cannot be made is left out.
template <typename Make>
void warn_quietly(Make make) noexcept {
  try {
    VELMORA_LOG(log::Level::Warn, kTarget, make());
  } catch (...) {
  }
}

// Hands the connection to a thread of its own. Nothing that fails here ends
// the listener: a connection that cannot be handed over (no thread, or no
// memory for its task or for taking back stacks) is closed, counted as
// rejected, and accepting goes on.
void start_client_thread(ThreadStacks& stacks, Fd client, const cache::SharedCache& cache,
                         Counters& counters) noexcept {
  try {
    // The thread owns the connection and a share of the cache; when it
    // cannot be created, both are released before spawn_detached returns or
    // throws.
    auto started = stacks.spawn_detached(
        [connection = socket::Connection(std::move(client)), share = cache, &counters]() mutable {
          serve_client(std::move(connection), std::move(share), &handle_connection, &counters);
        });
    if (started) return;
    warn_quietly([&] { return "Could not start a client thread: " + started.error().message(); });
  } catch (const std::exception& fault) {
    warn_quietly([&] { return std::string("Could not start a client thread: ") + fault.what(); });
  } catch (...) {
    warn_quietly([] { return std::string("Could not start a client thread"); });
  }
  counters.rejected.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void accept_clients(int listener, cache::SharedCache cache, Counters& counters,
                    int statistics_signal) {
  // Client threads run on stacks mapped once and reused, so that exiting
  // threads cost no madvise and no TLB shootdown (see thread_stacks.hpp).
  ThreadStacks stacks;
  // Non-blocking, so that the listener accepts what is queued and then
  // waits for the socket and its signals together. Should that fail, accept
  // blocks, and signals are answered at the next poll.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  int accepted_in_a_row = 0;
  for (;;) {
    if (accepted_in_a_row >= kAcceptsPerPoll) {
      wait_for_clients(listener, statistics_signal, cache, counters);
      accepted_in_a_row = 0;
    }
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        accepted_in_a_row = kAcceptsPerPoll;
        continue;
      }
      if (errno == EINTR) continue;
      warn_quietly([] { return "Client connection failed: " + Error::last_os_error().message(); });
      continue;
    }
    ++accepted_in_a_row;
    counters.connections.fetch_add(1, std::memory_order_relaxed);
    start_client_thread(stacks, Fd(client), cache, counters);
  }
}

Result<void> start_server(Config config, const ServerSetup& setup) {
  // Before anything touches the socket path: a second daemon must leave the
  // running one's socket alone. Held for the process's life.
  Fd instance = VELMORA_TRY(take_instance_lock(setup.lock_path));
  std::optional<Fd> inherited = VELMORA_TRY(inherited_listener());
  Fd listener = inherited ? std::move(*inherited) : VELMORA_TRY(listen_on(setup.socket_path));
  if (auto told = notify_ready(); !told)
    VELMORA_LOG(log::Level::Warn, "Velmora", "Could not notify systemd: " + told.error().message());
  auto cache = std::make_shared<Mutex<cache::Cache>>(std::move(config));
  // Never destroyed: client threads count into it until the process ends.
  static Counters counters;
  accept_clients(listener.get(), std::move(cache), counters, setup.statistics_signal);
}

}  // namespace velmora::connection
