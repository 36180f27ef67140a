/*
 * Plays the daemon's side of a Unix socket from a script, so that a client can be tested against
 * chosen replies, descriptors, delays and silences. The constructor listens before it starts a
 * thread, which takes one connection per script, in order, and notes in the matching Seen what the
 * client sent. The thread writes those records without a lock, so a test reads them through
 * finish() or finish_all(), which join it first.
 */
#include "support/fake_daemon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/fds.hpp"

namespace velmora::test {
namespace {

// Every wait of the stand-in is bounded, so a client that misbehaves fails
// its test instead of hanging it.
void bound_waits(int socket) {
  // The limit holds for each call, not for the whole exchange: a client that sends one byte every
  // 4 s never trips it.
  timeval tv{5, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Discards whatever still arrives and closes descriptors that come with it; the peer's close, an
// error or the socket's receive time-out ends the loop.
void wait_for_close(int socket) {
  for (;;) {
    Received received = receive_with_fds(socket);
    close_all(received.fds);
    if (received.result <= 0) return;
  }
}


// Symbolic links are unlinked, not followed, so nothing outside the tree is deleted.
void remove_tree(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      if (entry->d_type == DT_DIR)
        remove_tree(child);
      else
        ::unlink(child.c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  // A relative template: the directory is made in the current working directory, which must stay
  // the same until the destructor has removed it.
  char name[] = "velmora-test-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() { remove_tree(path_); }

// `seen_` gets its full size here, so the thread's references into it stay valid.
FakeDaemon::FakeDaemon(std::vector<Script> scripts)
    : scripts_(std::move(scripts)), socket_path_(dir_.file("s")), seen_(scripts_.size()) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zeroed last byte as terminator.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0)
    throw std::runtime_error("fake daemon: cannot listen on " + socket_path_);
  bound_waits(listener_);  // bounds accept as well
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // Joined before the listener is closed, since the thread may still be waiting in accept on it.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

const FakeDaemon::Seen& FakeDaemon::finish() { return finish_all().front(); }

const std::vector<FakeDaemon::Seen>& FakeDaemon::finish_all() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void FakeDaemon::serve() {
  for (std::size_t i = 0; i < scripts_.size(); ++i) serve_one(scripts_[i], seen_[i]);
}

void FakeDaemon::serve_one(const Script& script, Seen& seen) {
  // An accept bounded by SO_RCVTIMEO is never restarted: interrupted, it
  // fails with EINTR (seen while tests that run programs in user
  // namespaces of their own ran beside it), which ends no wait.
  int connection;
  do connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  while (connection < 0 && errno == EINTR);
  // No client came in time: `connected` stays as it was and the next script gets its turn.
  if (connection < 0) return;
  seen.connected = true;
  bound_waits(connection);

  // The request: keep its descriptor only long enough to see what it is.
  Received request = receive_with_fds(connection);
  seen.request = request.data;
  seen.request_size = request.data.size();
  seen.request_fds = static_cast<int>(request.fds.size());
  if (!request.fds.empty()) ::fstat(request.fds[0], &seen.request_file);
  close_all(request.fds);

  // Sends no reply at all, holding the connection open until the client gives up or the wait times
  // out.
  if (script.after == After::Hang) {
    wait_for_close(connection);
    ::close(connection);
    return;
  }

  if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);

  // The reply, in one sendmsg, with fresh descriptors beside it.
  std::vector<int> memfds;
  Descriptor first = script.descriptor;
  // Auto goes by the reply's first byte: with a reply starting with 3 and `reply_fds` 2, the first
  // descriptor is a sealed memfd and the second an unsealed, empty one.
  if (first == Descriptor::Auto)
    first = !script.reply.empty() && script.reply[0] == 3 ? Descriptor::SealedMemfd : Descriptor::UnsealedMemfd;
  for (int i = 0; i < script.reply_fds; ++i) {
    Descriptor kind = i == 0 ? first : Descriptor::UnsealedMemfd;
    if (i == 0 && script.given >= 0) {
      // A duplicate, so that the closing loop at the end leaves the caller's own descriptor open.
      memfds.push_back(::fcntl(script.given, F_DUPFD_CLOEXEC, 0));
      continue;
    }
    if (kind == Descriptor::Fifo) {
      const std::string fifo = dir_.file("fifo");
      ::mkfifo(fifo.c_str(), 0600);
      // Opened for both reading and writing, a FIFO needs no peer on Linux, so this open does not
      // block.
      memfds.push_back(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      continue;
    }
    if (kind == Descriptor::Directory) {
      memfds.push_back(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      continue;
    }
    int memfd = ::memfd_create("fake_copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Written before the seals go on, as F_SEAL_WRITE would refuse it afterwards.
    if (i == 0 && !script.module_content.empty())
      (void)!::write(memfd, script.module_content.data(), script.module_content.size());
    if (kind == Descriptor::SealedMemfd) ::fcntl(memfd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    memfds.push_back(memfd);
  }
  if (!memfds.empty()) ::fstat(memfds[0], &seen.sent_file);
  if (!script.reply.empty())
    (void)send_with_fds(connection, script.reply, memfds, MSG_NOSIGNAL);

  if (script.after == After::ReadResult || script.after == After::ReadResultThenLinger) {
    seen.result_read = true;
    Received result = receive_with_fds(connection);
    seen.result = result.data;
    seen.result_fds = static_cast<int>(result.fds.size());
    close_all(result.fds);
    // Read only once the client's result is in, so it shows any change the client made through the
    // descriptor it was sent; `memfds` stays open until then for this.
    if (!memfds.empty()) seen.module_after = contents_of(memfds[0]);
    if (script.after == After::ReadResultThenLinger) wait_for_close(connection);
  }
  for (int fd : memfds) ::close(fd);
  ::shutdown(connection, SHUT_RDWR);
  ::close(connection);
}

}  // namespace velmora::test
