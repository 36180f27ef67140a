#include "connection/service/systemd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// A decimal number that is the whole text.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<int> socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return fail_errno();
  return value;
}

Result<void> check_listening_unix_stream(int fd) {
  constexpr const char* kNotOne = "Descriptor 3 from systemd is not a listening Unix stream socket";
  auto domain = socket_option(fd, SO_DOMAIN);
  if (!domain) return fail(kNotOne, std::move(domain).error());
  auto type = socket_option(fd, SO_TYPE);
  auto listening = socket_option(fd, SO_ACCEPTCONN);
  if (*domain != AF_UNIX || !type || *type != SOCK_STREAM || !listening || *listening == 0)
    return fail(kNotOne);
  return {};
}

}  // namespace

Result<std::optional<Fd>> inherited_listener() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds) return std::nullopt;
  auto listen_pid = whole_number(pid);
  if (!listen_pid || *listen_pid != ::getpid()) return std::nullopt;

  auto count = whole_number(fds);
  if (count && *count == 0) return std::nullopt;
  if (!count || *count != 1)
    return fail("systemd passed LISTEN_FDS=" + std::string(fds) +
                "; vrel_cached takes exactly one listening socket");
  VELMORA_TRY(check_listening_unix_stream(kFirstPassedFd));
  // Used as it is: no unlink, bind, listen or chmod. It is this process's
  // alone now, so it closes on exec like every other descriptor here.
  (void)::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return std::optional<Fd>(Fd(kFirstPassedFd));
}

Result<void> notify(std::string_view state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (!target || !*target) return {};
  const std::string_view name = target;

  // As systemd reads it: an absolute path, or "@" and an abstract name.
  const bool abstract = name.front() == '@';
  if (!abstract && name.front() != '/')
    return fail("NOTIFY_SOCKET=" + std::string(name) + " is neither an absolute path nor an abstract name");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address starts with a zero byte in place of the "@" and is
  // exactly as long as its name, all of sun_path if need be; a path ends
  // with a zero byte, which must fit too.
  const std::size_t used = abstract ? name.size() : name.size() + 1;
  if (used > sizeof address.sun_path) return fail(Error::from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);

  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail_errno();
  if (::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0)
    return fail_errno();
  return {};
}

void tell_systemd(std::string_view state) {
  if (auto told = notify(state); !told)
    VELMORA_LOG(log::Level::Warn, "Velmora", "Could not notify systemd: " + told.error().message());
}

bool started_by_systemd() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace velmora::connection
