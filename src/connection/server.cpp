#include "connection/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection/instance_lock.hpp"
#include "connection/log_throttle.hpp"
#include "connection/peer.hpp"
#include "connection/session.hpp"
#include "connection/socket/connection.hpp"
#include "connection/systemd.hpp"
#include "connection/thread_stacks.hpp"
#include "connection/user_limit.hpp"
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

// From inside a catch block: the warning for a connection that could not be
// handed to a thread, with what was thrown.
void warn_not_started() noexcept {
  try {
    throw;
  } catch (const std::exception& fault) {
    warn_quietly([&] { return std::string("Could not start a client thread: ") + fault.what(); });
  } catch (...) {
    warn_quietly([] { return std::string("Could not start a client thread"); });
  }
}

// Hands the connection to a thread of its own. Nothing that fails here ends
// the listener: a connection that cannot be handed over (no thread, or no
// memory for its task or for taking back stacks) is closed, counted as
// rejected, and accepting goes on.
void start_client_thread(ThreadStacks& stacks, Fd client, const cache::SharedCache& cache,
                         UserLimit::Slot slot, Counters& counters) noexcept {
  try {
    // The thread owns the connection, a share of the cache and the user's
    // slot, which it gives back once the session is over, whatever way it
    // ended; when the thread cannot be created, all three are released
    // before spawn_detached returns or throws.
    auto started = stacks.spawn_detached(
        [connection = socket::Connection(std::move(client)), share = cache, slot = std::move(slot),
         &counters]() mutable {
          serve_client(std::move(connection), std::move(share), &handle_connection, &counters);
        });
    if (started) return;
    warn_quietly([&] { return "Could not start a client thread: " + started.error().message(); });
  } catch (...) {
    warn_not_started();
  }
  counters.rejected.fetch_add(1, std::memory_order_relaxed);
}

using Clock = LogThrottle::Clock;

constexpr auto kAllocationPause = std::chrono::milliseconds(10);

void pause_accepting() { std::this_thread::sleep_for(kAllocationPause); }

// One descriptor held back so that the listener can still take a connection
// off the queue, and close it, when the process has no descriptor left.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(Fd held) : held_(std::move(held)) { take(); }

  bool held() const { return held_.valid(); }
  // Opens the reserve again if it is not held; a failure leaves it so.
  void take() {
    if (!held_) held_ = open_descriptor_reserve();
  }
  void give_up() { held_.reset(); }

 private:
  Fd held_;
};

// The listener's side of accept4: hands out the next connection and deals
// with every failure itself, without spinning. The listener is non-blocking:
// once its queue is empty (and at least every kAcceptsPerPoll connections)
// it waits for the socket and the statistics signal together.
class Acceptor {
 public:
  Acceptor(int listener, Fd reserve, const cache::SharedCache& cache, Counters& counters, int signals)
      : listener_(listener), reserve_(std::move(reserve)), cache_(cache), counters_(counters), signals_(signals) {}

  // The next accepted connection, waiting for it as long as it takes.
  Fd next() {
    for (;;) {
      // accept4 takes a descriptor before it looks at the queue, so during a
      // shortage it fails at once even with no connection waiting: wait for
      // one first, without a descriptor.
      if (short_of_descriptors_ || must_wait_) {
        if (!wait_for_a_connection()) {
          pause_accepting();
          continue;
        }
        must_wait_ = false;
        accepted_in_a_row_ = 0;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        short_of_descriptors_ = false;
        reserve_.take();
        if (++accepted_in_a_row_ >= kAcceptsPerPoll) must_wait_ = true;
        counters_.connections.fetch_add(1, std::memory_order_relaxed);
        return Fd(client);
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        must_wait_ = true;  // the queue is empty
        continue;
      }
      if (error == EINTR) continue;
      note_failure(error);
      if (error == EMFILE || error == ENFILE) {
        // The second failure in a row, with a connection known to be
        // waiting: the shortage is real, so that connection is turned away.
        if (short_of_descriptors_) close_the_waiting_connection();
        short_of_descriptors_ = true;
      } else if (error == ENOBUFS || error == ENOMEM) {
        pause_accepting();
      }
    }
  }

  // "Client connection failed: ..." at most once a second: the first
  // failure after a quiet second at once, the rest of a run when due.
  void note_failure(int error) noexcept {
    if (failures_.allow(Clock::now()))
      warn_quietly([&] { return "Client connection failed: " + Error::from_errno(error).message(); });
  }

 private:
  // Whether a connection is waiting now; false only when poll failed.
  // Statistics asked for meanwhile are written.
  bool wait_for_a_connection() {
    pollfd watched[] = {{listener_, POLLIN, 0}, {signals_, POLLIN, 0}};
    const nfds_t count = signals_ >= 0 ? 2 : 1;
    for (;;) {
      if (::poll(watched, count, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (count == 2 && watched[1].revents != 0 && take_signals(signals_)) {
        // Like every other line the listener makes, left out for want of
        // memory rather than let the listener end.
        try {
          write_statistics(cache_, counters_);
        } catch (...) {
        }
      }
      if (watched[0].revents != 0) return (watched[0].revents & POLLIN) != 0;
    }
  }

  // Accepts the connection that is waiting (only this thread accepts, so it
  // is still there) with the reserve given up, and closes it: its client
  // reads the end of the stream at once and loads its library the ordinary
  // way.
  void close_the_waiting_connection() {
    reserve_.give_up();
    Fd turned_away(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (turned_away) {
      counters_.connections.fetch_add(1, std::memory_order_relaxed);
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      note_failure(errno);
    }
    turned_away.reset();
    reserve_.take();
    // A client thread took the freed descriptor: without a reserve the
    // waiting connection cannot be taken off the queue, and polling for it
    // would return at once, so the next attempt waits a little.
    if (!reserve_.held()) pause_accepting();
  }

  int listener_;
  DescriptorReserve reserve_;
  const cache::SharedCache& cache_;
  Counters& counters_;
  int signals_;
  LogThrottle failures_;
  bool short_of_descriptors_ = false;
  bool must_wait_ = false;
  int accepted_in_a_row_ = 0;
};

// The per-user cap's one refusal point: a slot for the connection, or
// nothing once the connection is to be closed unserved (its peer uid has as
// many connections being served as the limit allows, or cannot be read, or
// there is no memory to count it).
std::optional<UserLimit::Slot> admit(UserLimit& users, Acceptor& acceptor, LogThrottle& refusals,
                                     int client) noexcept {
  auto uid = peer_uid(client);
  if (!uid) {
    acceptor.note_failure(uid.error().os_error().value_or(EIO));
    return std::nullopt;
  }
  // Counting may need memory; without it the connection cannot be handed
  // over, like one whose thread cannot be started.
  bool counted = true;
  auto slot = [&]() -> std::optional<UserLimit::Slot> {
    try {
      return users.admit(*uid);
    } catch (...) {
      warn_not_started();
    }
    counted = false;
    return std::nullopt;
  }();
  if (!slot && counted && refusals.allow(Clock::now()))
    warn_quietly([&] {
      return "Too many connections from client UID " + std::to_string(*uid) + ": closing new ones (limit " +
             std::to_string(users.limit()) + ")";
    });
  return slot;
}

}  // namespace

Fd open_descriptor_reserve() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

void accept_clients(int listener, cache::SharedCache cache, Counters& counters,
                    std::uint64_t max_connections_per_user, Fd reserve, int statistics_signal) {
  // Client threads run on stacks mapped once and reused, so that exiting
  // threads cost no madvise and no TLB shootdown (see thread_stacks.hpp).
  ThreadStacks stacks;
  // Non-blocking, so that the listener accepts what is queued and then
  // waits for the socket and its signals together. Should that fail, accept
  // blocks, and signals are answered when the listener next waits.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  Acceptor acceptor(listener, std::move(reserve), cache, counters, statistics_signal);
  UserLimit users(max_connections_per_user);
  LogThrottle refusals;
  for (;;) {
    Fd client = acceptor.next();
    // Refused: closed at once, unread and unanswered.
    auto slot = admit(users, acceptor, refusals, client.get());
    if (!slot) {
      counters.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    start_client_thread(stacks, std::move(client), cache, std::move(*slot), counters);
  }
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<void> start_server(Config config, const ServerSetup& setup) {
  // Before anything touches the socket path: a second daemon must leave the
  // running one's socket alone. Held for the process's life.
  Fd instance = VELMORA_TRY(take_instance_lock(setup.lock_path));
  raise_descriptor_limit();
  // Opened before the socket is ready, so that a daemon that is ready holds
  // every descriptor it keeps.
  Fd reserve = open_descriptor_reserve();
  std::optional<Fd> inherited = VELMORA_TRY(inherited_listener());
  Fd listener = inherited ? std::move(*inherited) : VELMORA_TRY(listen_on(setup.socket_path));
  if (auto told = notify_ready(); !told)
    VELMORA_LOG(log::Level::Warn, "Velmora", "Could not notify systemd: " + told.error().message());
  const std::uint64_t per_user = config.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser);
  auto cache = std::make_shared<Mutex<cache::Cache>>(std::move(config));
  // Never destroyed: client threads count into it until the process ends.
  static Counters counters;
  accept_clients(listener.get(), std::move(cache), counters, per_user, std::move(reserve),
                 setup.statistics_signal);
}

}  // namespace velmora::connection
