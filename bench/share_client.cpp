// One of the processes that bench/run-share starts: it loads a library with
// the dynamic loader, either from the daemon's sealed copy or from a private
// copy of its own, touches every page of it, reports, and stays alive until
// its standard input closes, so that its memory can be measured.
//
//   share_client daemon SOCKET LIBRARY   the copy that the daemon hands out
//   share_client private LIBRARY         a private memory file of its own
//
// It prints one line, "loaded us=N" (the microseconds from the start of the
// load to the last page touched), or "failed: WHY" and exits 1.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The daemon's copy: Request with the library, Found with the copy.
int copy_from_daemon(const char* socket_path, const char* library) {
  int file = ::open(library, O_RDONLY | O_CLOEXEC);
  if (file < 0) fail(errno_text("open library"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail(errno_text("connect"));
  const unsigned char request = 1;
  if (velmora::bench::send_message(sock, &request, 1, file, MSG_NOSIGNAL) != 1) fail(errno_text("send"));

  const velmora::bench::Reply reply = velmora::bench::receive_reply(sock);
  if (reply.length < 0) fail(errno_text("recvmsg"));
  if (reply.length != 9 || reply.tag != 3 || reply.fd < 0)
    fail("the daemon did not answer Found (is the library filled?)");
  const int copy = reply.fd;
  ::close(sock);
  ::close(file);
  return copy;
}

// What a process without the cache does: a copy in private memory.
int private_copy(const char* library) {
  int file = ::open(library, O_RDONLY | O_CLOEXEC);
  if (file < 0) fail(errno_text("open library"));
  struct stat st {};
  if (::fstat(file, &st) != 0) fail(errno_text("fstat"));
  int copy = ::memfd_create("private_copy", MFD_CLOEXEC);
  if (copy < 0) fail(errno_text("memfd_create"));
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = ::sendfile(copy, file, nullptr, static_cast<std::size_t>(left));
    if (n <= 0) fail(errno_text("copy"));
    left -= n;
  }
  ::close(file);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "daemon" && argc == 4) || (mode == "private" && argc == 3))) {
    std::fprintf(stderr, "usage: share_client daemon SOCKET LIBRARY | share_client private LIBRARY\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  int copy = mode == "daemon" ? copy_from_daemon(argv[2], argv[3]) : private_copy(argv[2]);
  const std::string path = "/proc/self/fd/" + std::to_string(copy);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) fail(std::string("dlopen: ") + ::dlerror());
  auto* touch = reinterpret_cast<unsigned long (*)()>(::dlsym(handle, "velmora_share_touch"));
  if (!touch) fail(std::string("dlsym: ") + ::dlerror());
  (void)touch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ::close(copy);  // the mapping keeps the copy
  std::printf("loaded us=%lld\n", static_cast<long long>(us.count()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
