#include "connection/listener/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <optional>
#include <string>

#include "connection/listener/acceptor.hpp"
#include "connection/listener/descriptor_reserve.hpp"
#include "connection/service/instance_lock.hpp"
#include "connection/log_limits/log_throttle.hpp"
#include "connection/session/peer.hpp"
#include "connection/log_limits/quiet_warning.hpp"
#include "connection/listener/running_session.hpp"
#include "connection/session/session.hpp"
#include "connection/log_limits/session_warning.hpp"
#include "connection/listener/process_limits.hpp"
#include "connection/listener/resource_capability.hpp"
#include "connection/socket/connection.hpp"
#include "connection/service/systemd.hpp"
#include "connection/listener/thread_stacks.hpp"
#include "connection/session/user_limit.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr int kBacklog = 128;

// How long a reply may stay unread before it is withdrawn: the Request's
// own bound, where closing the connection frees what the kernel counts
// (resource_capability.hpp); else none.
std::optional<UnreadReplies::Clock::duration> reply_bound() noexcept {
  if (holds_resource_capability()) return kRequestTimeout;
  return std::nullopt;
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

namespace {

// The fault's line goes through the log's queue like every other, so that a
// stalled reader of standard error holds this thread (and its user's slot)
// no more than a session's; where even the queue cannot take it (out of
// memory), it is lost.
void report_fault(std::string_view line) noexcept {
  try {
    log::write_text(line);
  } catch (...) {
  }
}

}  // namespace

void serve_client(socket::Connection connection, cache::SharedCache cache, SessionFunction session,
                  Counters* counters, UserLimit::Slot* slot, UnreadReplies* unread_replies,
                  preparation::Preparation* preparation) noexcept {
  RunningSession running(counters);
  try {
    auto served = session(std::move(connection), std::move(cache),
                          SessionOptions{.counters = counters,
                                         .slot = slot,
                                         .unread_replies = unread_replies,
                                         .preparation = preparation});
    if (!served) {
      count(counters, &Counters::errors);
      warn_session(SessionWarning::HandlerFailed, slot ? slot->uid() : kUnknownUid,
                   [&] { return "Client handler failed: " + served.error().message(); });
    }
  } catch (const std::exception& fault) {
    count(counters, &Counters::errors);
    // Built without allocating: the fault may be std::bad_alloc.
    char line[512];
    int length = std::snprintf(line, sizeof line, "Client thread ended by an internal fault: %s\n", fault.what());
    if (length > 0) report_fault({line, std::min(static_cast<std::size_t>(length), sizeof line - 1)});
  } catch (...) {
    count(counters, &Counters::errors);
    report_fault("Client thread ended by an internal fault\n");
  }
}

void write_statistics(const cache::SharedCache& cache, const Counters& counters) {
  // The figures are plain numbers, readable even behind a poisoned lock.
  CacheFigures figures = cache->lock()->figures();
  log::write_always(log::Level::Info, "Velmora", statistics_message(figures, counters));
}

namespace {

// From inside a catch block: the warning for a connection of `uid` that
// could not be handed to a thread, with what was thrown.
void warn_not_started(uid_t uid) noexcept {
  try {
    throw;
  } catch (const std::exception& fault) {
    warn_session(SessionWarning::ThreadNotStarted, uid,
                 [&] { return std::string("Could not start a client thread: ") + fault.what(); });
  } catch (...) {
    warn_session(SessionWarning::ThreadNotStarted, uid,
                 [] { return std::string("Could not start a client thread"); });
  }
}

// Hands the connection to a thread of its own. Nothing that fails here ends
// the listener: a connection that cannot be handed over (no thread, or no
// memory for its task or for taking back stacks) is closed, counted as
// rejected, and accepting goes on.
void start_client_thread(ThreadStacks& stacks, Fd client, const cache::SharedCache& cache,
                         UserLimit::Slot slot, Counters& counters, UnreadReplies& unread_replies,
                         preparation::Preparation* preparation) noexcept {
  const uid_t uid = slot.uid();
  try {
    // The thread owns the connection, a share of the cache and the user's
    // slot, which the session gives back before it closes the connection
    // (or, should it end by a fault, the task when it goes); when the
    // thread cannot be created, all three are released before
    // spawn_detached returns or throws.
    auto started = stacks.spawn_detached(
        [connection = socket::Connection(std::move(client)), share = cache, slot = std::move(slot),
         &counters, &unread_replies, preparation]() mutable {
          serve_client(std::move(connection), std::move(share), &handle_connection, &counters, &slot,
                       &unread_replies, preparation);
        });
    if (started) return;
    warn_session(SessionWarning::ThreadNotStarted, uid,
                 [&] { return "Could not start a client thread: " + started.error().message(); });
  } catch (...) {
    warn_not_started(uid);
  }
  counters.rejected.fetch_add(1, std::memory_order_relaxed);
}

// The per-user cap's one refusal point: a slot for the connection, or
// nothing once the connection is to be closed unserved (its peer uid has as
// many connections being served as the limit allows, or cannot be read, or
// there is no memory to count it). Where the places that others hold leave
// none, the oldest silent connection of the user that holds most may be
// ended for it (UserLimit::admit); a connection refused for want of room in
// a full non-root total alone (Refusal::short_of_total) withdraws the
// oldest unread reply (when `unread` withdraws at all) and is admitted in
// its place.
std::optional<UserLimit::Slot> admit(UserLimit& users, UnreadReplies& unread, Acceptor& acceptor,
                                     LogThrottle& refusals, int client) noexcept {
  auto uid = peer_uid(client);
  if (!uid) {
    acceptor.note_failure(uid.error().os_error().value_or(EIO));
    return std::nullopt;
  }
  // Counting may need memory; without it the connection cannot be handed
  // over, like one whose thread cannot be started.
  std::optional<UserLimit::Ended> ended;
  std::optional<UserLimit::Refusal> refusal;
  bool at_withdrawn_share = false;
  auto slot = [&]() -> std::optional<UserLimit::Slot> {
    try {
      // Each new connection could be one more reply withdrawn and kept.
      if (unread.holds_its_share(*uid)) {
        at_withdrawn_share = true;
        return std::nullopt;
      }
      auto admitted = users.admit(*uid, client, &ended);
      if (admitted) return std::move(*admitted);
      refusal = admitted.error();
      if (refusal->short_of_total && unread.withdraw_oldest(*uid)) {
        auto again = users.admit(*uid, client, &ended);
        if (again) return std::move(*again);
        refusal = again.error();
      }
      return std::nullopt;
    } catch (...) {
      warn_not_started(*uid);
    }
    return std::nullopt;
  }();
  if (ended)
    warn_session(SessionWarning::SilentConnectionEnded, ended->uid, [&] {
      return "Ended a silent connection of client UID " + std::to_string(ended->uid) + " to serve client UID " +
             std::to_string(ended->for_uid);
    });
  if (at_withdrawn_share && refusals.allow(LogThrottle::Clock::now()))
    warn_quietly([&] {
      return "Client UID " + std::to_string(*uid) + " leaves " + std::to_string(unread.withdrawn_held(*uid)) +
             " withdrawn replies unread: closing new connections";
    });
  if (!slot && refusal && refusals.allow(LogThrottle::Clock::now()))
    warn_quietly([&] {
      return "Too many connections from client UID " + std::to_string(*uid) + ": closing new ones (limit " +
             std::to_string(refusal->limit) + ")";
    });
  return slot;
}

}  // namespace

void accept_clients(int listener, cache::SharedCache cache, Counters& counters,
                    std::uint64_t max_connections_per_user, Fd reserve, int signals,
                    ReloadSource* reload, UnreadReplies* unread, std::optional<NonRootShare> share) {
  // Client threads run on stacks mapped once and reused, so that exiting
  // threads cost no madvise and no TLB shootdown (see thread_stacks.hpp).
  ThreadStacks stacks;
  // Non-blocking, so that the listener accepts what is queued and then
  // waits for the socket and its signals together. Should that fail, accept
  // blocks, and signals are answered when the listener next waits.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  if (!share) share = non_root_share(read_process_limits());
  UserLimit users(max_connections_per_user, share->connections, share->served);
  // SIGUSR1 asks for the statistics line, SIGHUP for a reload.
  Acceptor acceptor(listener, std::move(reserve), counters, signals, [&](int signal_number) {
    if (signal_number == SIGUSR1) write_statistics(cache, counters);
    if (signal_number == SIGHUP && reload) reload_config(*reload, *cache, users);
  });
  LogThrottle refusals;
  // Never destroyed: a client thread may be watching it when the process
  // runs its exit-time destructors.
  UnreadReplies& unread_replies =
      unread ? *unread
             : *new UnreadReplies(&counters, reply_bound(),
                                  UnreadReplies::Withdrawals{share->withdrawn, share->withdrawn_per_user});
  for (;;) {
    Fd client = acceptor.next();
    // Refused: closed at once, unread and unanswered.
    auto slot = admit(users, unread_replies, acceptor, refusals, client.get());
    if (!slot) {
      counters.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    start_client_thread(stacks, std::move(client), cache, std::move(*slot), counters, unread_replies,
                        reload ? reload->preparation : nullptr);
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
  // Neither is ever destroyed: client threads count into the counters, and
  // may be watching the unread replies, until the process ends.
  static Counters counters;
  // Read before the socket is ready, like everything the daemon opens at
  // start.
  const NonRootShare share = non_root_share(read_process_limits());
  const auto bound = reply_bound();
  // Under systemd the unit grants the capability: its loss is a fault of
  // the unit's (an override, a container) that the operator must see.
  if (!bound)
    VELMORA_LOG(started_by_systemd() ? log::Level::Warn : log::Level::Info, "Velmora",
                "Unread replies cannot be withdrawn without CAP_SYS_RESOURCE: each is held until its client "
                "takes it or closes");
  static UnreadReplies* const unread =
      new UnreadReplies(&counters, bound, UnreadReplies::Withdrawals{share.withdrawn, share.withdrawn_per_user});
  std::optional<Fd> inherited = VELMORA_TRY(inherited_listener());
  Fd listener = inherited ? std::move(*inherited) : VELMORA_TRY(listen_on(setup.socket_path));
  tell_systemd("READY=1");
  const std::uint64_t per_user = config.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser);
  ReloadSource reload{.path = setup.config_path, .running = config};
  auto cache = std::make_shared<Mutex<cache::Cache>>(config);
  if (!setup.worker_path.empty()) {
    // Never destroyed: its thread runs for the process's life.
    auto* preparation = new preparation::Preparation(cache, config, setup.worker_path, counters);
    VELMORA_TRY(preparation->start());
    reload.preparation = preparation;
  }
  accept_clients(listener.get(), std::move(cache), counters, per_user, std::move(reserve), setup.signals,
                 &reload, unread, share);
}

}  // namespace velmora::connection
