// reference_server: the floor that vrel_cached's hot path is measured against.
//
// It makes the same system calls per connection as the daemon answering
// Found for a cached library, and nothing else: accept4, a detached thread
// with a 2 MiB stack, one recvmsg, the executable-mapping probe, fstat, one
// mutex-guarded map lookup, one sendmsg with the cached memfd (a sealed copy
// of the client's file, made on its first request and placed in huge pages
// as the daemon places its copies), then the closes. No logging, no
// configuration, no eviction, no per-entry lock.
//
//   reference_server [--pool N] /run/reference.sock
//
// With --pool N it serves nscd's way instead: the main thread accepts and
// queues each connection for a pool of N threads started once, the first
// free one of which serves it: the same calls per connection, and the same
// hand-off from the accepting thread to another, but no thread made for any.
//
// It runs until it is killed.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "cache/huge_pages.hpp"
#include "wire.hpp"

namespace {

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
constexpr std::uint64_t kOffset = 4096;

struct FileKey {
  std::uint64_t dev;
  std::uint64_t ino;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const {
    return std::hash<std::uint64_t>()(key.dev * 0x9E3779B97F4A7C15ull ^ key.ino);
  }
};

std::mutex cache_mutex;
std::unordered_map<FileKey, int, FileKeyHash> cache;  // guarded by cache_mutex

// A sealed memfd with the bytes of the client's file (so that the copy it
// hands out loads, as bench/run-share needs), made on a key's first request
// and kept for the life of the process.
int make_sealed_copy(int file) {
  struct stat st{};
  if (::fstat(file, &st) != 0) return -1;
  int fd = ::memfd_create("reference_copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  off_t copied = 0;
  while (copied < st.st_size)
    if (::sendfile(fd, file, &copied, static_cast<std::size_t>(st.st_size - copied)) <= 0) break;
  if (copied != st.st_size ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) < 0) {
    ::close(fd);
    return -1;
  }
  // In huge pages where the kernel grants them, as the daemon's copies are.
  (void)velmora::cache::collapse_into_huge_pages(fd, static_cast<std::uint64_t>(st.st_size));
  return fd;
}

// The descriptor of the cached copy for `key`, the copy of `file`, or -1.
int lookup(const FileKey& key, int file) {
  std::lock_guard guard(cache_mutex);
  auto [entry, inserted] = cache.try_emplace(key, -1);
  if (inserted || entry->second < 0) entry->second = make_sealed_copy(file);
  return entry->second;
}

// Receives one 1-byte message with one descriptor; -1 when anything else
// came. Every descriptor that did come is closed unless it is returned.
int receive_request(int socket) {
  unsigned char data[256] = {};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket, &msg, 0);
  // The control buffer has room for two descriptors at most.
  int fds[2];
  std::size_t count = 0;
  for (cmsghdr* header = n < 0 ? nullptr : CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    for (std::size_t at = 0; at + sizeof(int) <= header->cmsg_len - CMSG_LEN(0); at += sizeof(int)) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + at, sizeof fd);
      if (count < 2) fds[count++] = fd;
    }
  }
  if (n == 1 && data[0] == 1 && count == 1) return fds[0];
  for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
  return -1;
}

void send_found(int socket, int copy) {
  unsigned char data[9] = {3};
  velmora::bench::put_offset(data + 1, kOffset);
  (void)velmora::bench::send_message(socket, data, sizeof data, copy, 0);
}

// One connection, start to end, in the daemon's order of calls.
void serve(int socket) {
  int file = receive_request(socket);
  if (file >= 0) {
    void* probe = ::mmap(nullptr, 4096, PROT_EXEC, MAP_PRIVATE, file, 0);
    struct stat st{};
    if (probe != MAP_FAILED) {
      ::munmap(probe, 4096);
      if (::fstat(file, &st) == 0) {
        int copy = lookup({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, file);
        if (copy >= 0) send_found(socket, copy);
      }
    }
    ::close(file);
  }
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

void* client_thread(void* arg) {
  serve(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  return nullptr;
}

// The pool's queue of accepted connections.
std::mutex queue_mutex;
std::condition_variable queue_ready;
std::deque<int> queued;  // guarded by queue_mutex

// A pool thread: serves queued connections, one after another.
void* pool_thread(void*) {
  for (;;) {
    int client;
    {
      std::unique_lock lock(queue_mutex);
      queue_ready.wait(lock, [] { return !queued.empty(); });
      client = queued.front();
      queued.pop_front();
    }
    serve(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argv[0];
  int pool = 0;
  if (argc == 4 && std::strcmp(argv[1], "--pool") == 0) {
    pool = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || pool < 0) {
    std::fprintf(stderr, "usage: %s [--pool N] SOCKET_PATH\n", name);
    return 2;
  }
  const char* path = argv[1];
  std::signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "reference_server: socket path too long: %s\n", path);
    return 1;
  }
  std::strcpy(address.sun_path, path);

  ::unlink(path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listener, 128) < 0 || ::chmod(path, 0666) < 0) {
    std::fprintf(stderr, "reference_server: %s: %s\n", path, std::strerror(errno));
    return 1;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < pool; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, pool_thread, nullptr) != 0) {
      std::fprintf(stderr, "reference_server: cannot start the pool\n");
      return 1;
    }
  }

  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EINTR) std::fprintf(stderr, "reference_server: accept: %s\n", std::strerror(errno));
      continue;
    }
    if (pool > 0) {
      {
        std::lock_guard lock(queue_mutex);
        queued.push_back(client);
      }
      queue_ready.notify_one();
      continue;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attributes, client_thread,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(client))) != 0) {
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
  }
}
