// start_server: the listening socket and one client thread per connection.
//
// The listener only accepts; each accepted connection is served by a
// detached thread of its own (2 MiB stack, no name, SIGUSR1 blocked) that
// runs handle_connection and logs its failure. A slow or silent client
// delays only its own session. Beside its socket, the listener watches a
// signalfd for SIGUSR1 and answers each with the statistics line.
#pragma once

#include <string>

#include "cache/cache.hpp"
#include "config.hpp"
#include "connection/session.hpp"
#include "connection/socket/connection.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "statistics.hpp"

namespace velmora::connection {

inline constexpr const char* kSocketPath = "/run/vrel_cache";
inline constexpr const char* kLockPath = "/run/vrel_cache.lock";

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
// session is counted while it runs, and as an error when it fails.
void serve_client(socket::Connection connection, cache::SharedCache cache,
                  SessionFunction session = &handle_connection,
                  Counters* counters = nullptr) noexcept;

// Writes the statistics line, whatever the log filter says.
void write_statistics(const cache::SharedCache& cache, const Counters& counters);

// Accepts clients on `listener` for the rest of the process's life,
// counting them in `counters`, which must outlive every client thread. When
// `statistics_signal` is a signalfd (non-blocking), each signal read from it
// writes the statistics line.
[[noreturn]] void accept_clients(int listener, cache::SharedCache cache, Counters& counters,
                                 int statistics_signal = -1);

struct ServerSetup {
  std::string socket_path = kSocketPath;
  std::string lock_path = kLockPath;
  int statistics_signal = -1;  // see accept_clients
};

// take_instance_lock, then the listener that systemd passed or listen_on,
// then READY=1 to systemd when it asks for it, then the one Cache built from
// `config`, then accept_clients. Returns only a set-up error.
Result<void> start_server(Config config, const ServerSetup& setup = {});

}  // namespace velmora::connection
