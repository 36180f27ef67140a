#include "connection/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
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

#include "connection/log_throttle.hpp"
#include "connection/peer.hpp"
#include "connection/session.hpp"
#include "connection/socket/connection.hpp"
#include "connection/thread_stacks.hpp"
#include "connection/user_limit.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr const char* kTarget = "Velmora::connection";
constexpr int kBacklog = 128;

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

void serve_client(socket::Connection connection, cache::SharedCache cache,
                  SessionFunction session) noexcept {
  try {
    auto served = session(std::move(connection), std::move(cache), SessionOptions{});
    if (!served)
      VELMORA_LOG(log::Level::Warn, kTarget, "Client handler failed: " + served.error().message());
  } catch (const std::exception& fault) {
    // Built without allocating: the fault may be std::bad_alloc.
    char line[512];
    int length = std::snprintf(line, sizeof line, "Client thread ended by an internal fault: %s\n", fault.what());
    if (length > 0) {
      [[maybe_unused]] auto written =
          ::write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
  } catch (...) {
    static constexpr char line[] = "Client thread ended by an internal fault\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  }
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
// memory for its task or for taking back stacks) is closed, and accepting
// goes on.
void start_client_thread(ThreadStacks& stacks, Fd client, const cache::SharedCache& cache,
                         UserLimit::Slot slot) noexcept {
  try {
    // The thread owns the connection, a share of the cache and the user's
    // slot, which it gives back once the session is over, whatever way it
    // ended; when the thread cannot be created, all three are released
    // before spawn_detached returns or throws.
    auto started = stacks.spawn_detached(
        [connection = socket::Connection(std::move(client)), share = cache,
         slot = std::move(slot)]() mutable { serve_client(std::move(connection), std::move(share)); });
    if (!started)
      warn_quietly([&] { return "Could not start a client thread: " + started.error().message(); });
  } catch (const std::exception& fault) {
    warn_quietly([&] { return std::string("Could not start a client thread: ") + fault.what(); });
  } catch (...) {
    warn_quietly([] { return std::string("Could not start a client thread"); });
  }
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
// with every failure itself, without spinning.
class Acceptor {
 public:
  Acceptor(int listener, Fd reserve) : listener_(listener), reserve_(std::move(reserve)) {}

  // The next accepted connection, waiting for it as long as it takes.
  Fd next() {
    for (;;) {
      // accept4 takes a descriptor before it looks at the queue, so during a
      // shortage it fails at once even with no connection waiting: wait for
      // one first, without a descriptor.
      if (short_of_descriptors_ && !wait_for_a_connection()) {
        pause_accepting();
        continue;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        short_of_descriptors_ = false;
        reserve_.take();
        return Fd(client);
      }
      const int error = errno;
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
  bool wait_for_a_connection() {
    pollfd waiting{listener_, POLLIN, 0};
    for (;;) {
      if (::poll(&waiting, 1, -1) > 0) return (waiting.revents & POLLIN) != 0;
      if (errno != EINTR) return false;
    }
  }

  // Accepts the connection that is waiting (only this thread accepts, so it
  // is still there and accept4 does not block) with the reserve given up,
  // and closes it: its client reads the end of the stream at once and loads
  // its library the ordinary way.
  void close_the_waiting_connection() {
    reserve_.give_up();
    Fd turned_away(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!turned_away) note_failure(errno);
    turned_away.reset();
    reserve_.take();
    // A client thread took the freed descriptor: without a reserve the
    // waiting connection cannot be taken off the queue, and polling for it
    // would return at once, so the next attempt waits a little.
    if (!reserve_.held()) pause_accepting();
  }

  int listener_;
  DescriptorReserve reserve_;
  LogThrottle failures_;
  bool short_of_descriptors_ = false;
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
    } catch (const std::exception& fault) {
      warn_quietly([&] { return std::string("Could not start a client thread: ") + fault.what(); });
    } catch (...) {
      warn_quietly([] { return std::string("Could not start a client thread"); });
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

void accept_clients(int listener, cache::SharedCache cache, std::uint64_t max_connections_per_user,
                    Fd reserve) {
  // Client threads run on stacks mapped once and reused, so that exiting
  // threads cost no madvise and no TLB shootdown (see thread_stacks.hpp).
  ThreadStacks stacks;
  Acceptor acceptor(listener, std::move(reserve));
  UserLimit users(max_connections_per_user);
  LogThrottle refusals;
  for (;;) {
    Fd client = acceptor.next();
    // Refused: closed at once, unread and unanswered.
    auto slot = admit(users, acceptor, refusals, client.get());
    if (!slot) continue;
    start_client_thread(stacks, std::move(client), cache, std::move(*slot));
  }
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<void> start_server(Config config, const std::string& socket_path) {
  raise_descriptor_limit();
  // Opened before the socket is ready, so that a daemon that is ready holds
  // every descriptor it keeps.
  Fd reserve = open_descriptor_reserve();
  Fd listener = VELMORA_TRY(listen_on(socket_path));
  const std::uint64_t per_user = config.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser);
  auto cache = std::make_shared<Mutex<cache::Cache>>(std::move(config));
  accept_clients(listener.get(), std::move(cache), per_user, std::move(reserve));
}

}  // namespace velmora::connection
