// start_server: the listening socket and one client thread per connection.
//
// The listener only accepts; each accepted connection is served by a
// detached thread of its own (2 MiB stack, no name, SIGUSR1 and SIGHUP
// blocked) that runs handle_connection and logs its failure. A slow or
// silent client delays only its own session, and the session bounds its wait
// for the request. Beside its socket, the listener watches a signalfd for
// SIGUSR1, answered with the statistics line, and SIGHUP, which reloads the
// configuration (reload_config).
//
// Under hostile load the listener never spins and never waits on a session:
// when the process runs out of descriptors it takes waiting connections off
// the queue with a reserve descriptor and closes them at once, and a
// non-root user with max_connections_per_user connections being served has
// further ones closed unread, as are those beyond all non-root users'
// share of the descriptor limit. Both count as rejected connections. A
// non-root connection keeps its slot until its peer has taken the reply, so
// replies that are never read cannot exhaust what the kernel lets the
// daemon have in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cache/cache.hpp"
#include "config.hpp"
#include "connection/service/reload.hpp"
#include "connection/listener/descriptor_reserve.hpp"
#include "connection/listener/process_limits.hpp"
#include "connection/session/session.hpp"
#include "connection/socket/connection.hpp"
#include "connection/session/user_limit.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "statistics.hpp"

namespace velmora::connection {

inline constexpr const char* kSocketPath = "/run/vrel_cache";
inline constexpr const char* kLockPath = "/run/vrel_cached/lock";

// Removes whatever is at `socket_path` (the outcome is ignored), binds a Unix
// stream socket there, listens (backlog 128) and sets the file's mode to 0666
// whatever the umask. Failures are system errors.
Result<Fd> listen_on(const std::string& socket_path);

// What a client thread runs: handle_connection, or a stand-in in tests.
using SessionFunction = Result<void> (*)(socket::Connection, cache::SharedCache, SessionOptions);

// The body of a client thread: one session, its failure logged as the
// warning "Client handler failed: " + the outermost message. An internal
// fault (any exception, std::bad_alloc included) ends only this thread,
// after its message is written to standard error. With `counters`, the
// session is counted while it runs, and as an error when it fails. `slot`
// goes to the session (SessionOptions::slot), and so does `unread_replies`.
void serve_client(socket::Connection connection, cache::SharedCache cache,
                  SessionFunction session = &handle_connection, Counters* counters = nullptr,
                  UserLimit::Slot* slot = nullptr, UnreadReplies* unread_replies = nullptr,
                  preparation::Preparation* preparation = nullptr) noexcept;

// Writes the statistics line, whatever the log filter says.
void write_statistics(const cache::SharedCache& cache, const Counters& counters);

// Accepts clients on `listener` for the rest of the process's life, at most
// `max_connections_per_user` at once for each non-root peer uid and
// non_root_share() for all of them (see process_limits.hpp and
// user_limit.hpp), counting
// them in `counters`, which must outlive every client thread. When
// `signals` is a signalfd (non-blocking), each SIGUSR1 read from it writes
// the statistics line, and each SIGHUP reloads `reload` (reload_config)
// when it is given.
//
// Failed accepts log "Client connection failed: " + the system error, the
// first of a run at once and then at most once a second. EMFILE or ENFILE:
// once a connection is waiting, it is accepted with the reserve descriptor
// given up and closed at once. ENOBUFS or ENOMEM: a pause of 10 ms.
// `reserve` is that descriptor (from open_descriptor_reserve); one is
// opened when none is given. Replies left unread wait in `unread` (made
// with `counters`, never destroyed), or in a set made here when none is
// given, which withdraws them after 10 s where the process holds
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN; a non-root connection refused for want
// of room in the total withdraws the oldest of them instead. `share` bounds the non-root connections; when none is given it
// is read here (non_root_share). Sessions tell `reload`'s preparation, if
// any, of their misses.
[[noreturn]] void accept_clients(int listener, cache::SharedCache cache, Counters& counters,
                                 std::uint64_t max_connections_per_user = kDefaultMaxConnectionsPerUser,
                                 Fd reserve = Fd(), int signals = -1, ReloadSource* reload = nullptr,
                                 UnreadReplies* unread = nullptr,
                                 std::optional<NonRootShare> share = std::nullopt);

// Raises the soft RLIMIT_NOFILE to the hard limit (each cached copy holds a
// descriptor); a failure leaves the limit as it was.
void raise_descriptor_limit();

struct ServerSetup {
  std::string socket_path = kSocketPath;
  std::string lock_path = kLockPath;
  std::string config_path = kConfigPath;  // read again on SIGHUP
  int signals = -1;  // SIGUSR1 and SIGHUP; see accept_clients
  // The preparation worker's executable; empty: the daemon prepares nothing
  // itself, whatever the configuration lists.
  std::string worker_path = {};
};

// take_instance_lock, raise_descriptor_limit, the reserve descriptor and the
// set of unread replies (its epoll descriptor), then
// the listener that systemd passed or listen_on, READY=1 to systemd when it
// asks for it, the one Cache built from `config`, the preparation (with a
// worker path: its thread, which scans the list at once), and
// accept_clients, which
// reloads `setup.config_path` on SIGHUP.
// Returns only a set-up error.
Result<void> start_server(Config config, const ServerSetup& setup = {});

}  // namespace velmora::connection
