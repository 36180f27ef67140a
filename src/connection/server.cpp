#include "connection/server.hpp"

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

#include "connection/session.hpp"
#include "connection/socket/connection.hpp"
#include "connection/thread_stacks.hpp"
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
void start_client_thread(ThreadStacks& stacks, Fd client, const cache::SharedCache& cache) noexcept {
  try {
    // The thread owns the connection and a share of the cache; when it
    // cannot be created, both are released before spawn_detached returns or
    // throws.
    auto started = stacks.spawn_detached(
        [connection = socket::Connection(std::move(client)), share = cache]() mutable {
          serve_client(std::move(connection), std::move(share));
        });
    if (!started)
      warn_quietly([&] { return "Could not start a client thread: " + started.error().message(); });
  } catch (const std::exception& fault) {
    warn_quietly([&] { return std::string("Could not start a client thread: ") + fault.what(); });
  } catch (...) {
    warn_quietly([] { return std::string("Could not start a client thread"); });
  }
}

}  // namespace

void accept_clients(int listener, cache::SharedCache cache) {
  // Client threads run on stacks mapped once and reused, so that exiting
  // threads cost no madvise and no TLB shootdown (see thread_stacks.hpp).
  ThreadStacks stacks;
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      warn_quietly([] { return "Client connection failed: " + Error::last_os_error().message(); });
      continue;
    }
    start_client_thread(stacks, Fd(client), cache);
  }
}

Result<void> start_server(Config config, const std::string& socket_path) {
  Fd listener = VELMORA_TRY(listen_on(socket_path));
  auto cache = std::make_shared<Mutex<cache::Cache>>(std::move(config));
  accept_clients(listener.get(), std::move(cache));
}

}  // namespace velmora::connection
