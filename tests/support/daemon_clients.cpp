#include "support/daemon_clients.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <velmora/client.hpp>

#include "support/daemon_process.hpp"
#include "support/fds.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;

}  // namespace

int as_user(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The gid goes first, because setgid needs the root rights that setuid gives up. Status 100
    // marks a failed switch, apart from found_with's 10 to 13.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal maps above 128 as in a shell: SIGSEGV (11) gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int found_with(int library_fd, std::uint64_t offset, const std::optional<std::string>& contents,
               std::chrono::milliseconds timeout) {
  auto reply = vc::request(library_fd, {.socket_path = kSocketPath, .timeout = timeout});
  if (!reply) return 10;
  auto* found = std::get_if<vc::Found>(&*reply);
  if (!found) return 11;
  if (found->reloc_list_offset != offset) return 12;
  return !contents || contents_of(found->file.get()) == *contents ? 0 : 13;
}

::testing::AssertionResult fill_as_root(int library_fd, std::uint64_t offset, const std::string& contents) {
  auto reply = vc::request(library_fd, {.socket_path = kSocketPath, .timeout = 10s});
  if (!reply) return ::testing::AssertionFailure() << "request: " << reply.error().message();
  auto* fresh = std::get_if<vc::New>(&*reply);
  if (!fresh) return ::testing::AssertionFailure() << "expected New, got reply " << reply->index();
  // A short write counts as failure, so success is reported only for a complete copy.
  if (::write(fresh->module_file(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
    return ::testing::AssertionFailure() << "the module file took less than the copy";
  auto reported = fresh->report_success(offset);
  if (!reported) return ::testing::AssertionFailure() << "report: " << reported.error().message();
  return ::testing::AssertionSuccess();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool send_request(int connection, int library_fd) {
  const std::uint8_t request[] = {1};
  const int fds[] = {library_fd};
  return send_with_fds(connection, request, fds, MSG_NOSIGNAL) == 1;
}

int open_connections(int count, int library_fd, bool silent) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to_daemon();
    if (fd < 0) return 101;
    if (!silent) (void)send_request(fd, library_fd);
  }
  return 0;
}

std::uint64_t status_figure(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  return 0;
}

}  // namespace velmora::test
