#include "connection/taken_reply.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace velmora::connection {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(250);
constexpr int kEventsPerWait = 64;
// Messages read from one connection at one look; the rest at the next.
constexpr int kReadsPerLook = 64;
constexpr std::size_t kDescriptorsPerRead = 16;

enum class Incoming { Drained, More };

// Reads what the peer sent after its Request, without waiting, and closes
// every descriptor that came with it. Descriptors that the kernel could not
// install (no free descriptor here) it closes itself.
Incoming drain(int socket) noexcept {
  for (int read = 0; read < kReadsPerLook; ++read) {
    char data[256];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorsPerRead)];
    iovec iov{data, sizeof data};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* c = header.msg_controllen > 0 ? CMSG_FIRSTHDR(&header) : nullptr; n >= 0 && c;
         c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        Fd received(fd);  // closed here
      }
    }
    // End of stream, nothing more now, or an error: nothing left to read.
    if (n <= 0) return Incoming::Drained;
  }
  return Incoming::More;
}

bool reply_unread(int socket) noexcept {
  int unread = 0;
  return ::ioctl(socket, SIOCOUTQ, &unread) == 0 && unread > 0;
}

// Without the shared set: this thread looks at its own connection until
// the reply is taken.
void wait_alone(int socket) noexcept {
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    (void)drain(socket);
    if (!reply_unread(socket)) return;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

UnreadReplies::UnreadReplies(Counters* counters) : counters_(counters), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

void UnreadReplies::hold(socket::Connection connection, UserLimit::Slot slot) noexcept {
  const int socket = connection.fd();
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  try {
    held_.try_emplace(id, std::move(connection), std::move(slot), counters_);
  } catch (...) {
    // No memory for the set: the connection and the slot were not moved
    // from (try_emplace allocates its node before it takes them).
    lock.unlock();
    wait_alone(socket);
    slot.release();
    return;
  }
  // Edge-triggered: every freed part of the send queue is an event, and so
  // is the state at registration (the reply may be taken already), every
  // message that arrives, and the peer's close.
  epoll_event event{};
  event.events = EPOLLET | EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (!epoll_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event) != 0) {
    auto node = held_.extract(id);
    lock.unlock();
    wait_alone(socket);
    return;  // node: the slot given back, then the connection closed
  }
  // From here on no thread of its own waits for it.
  held_.find(id)->second.slot.wait();
  if (watching_) return;
  watching_ = true;
  lock.unlock();
  watch();
}

void UnreadReplies::watch() noexcept {
  epoll_event events[kEventsPerWait];
  std::vector<std::uint64_t> due;
  for (;;) {
    bool again;
    {
      std::lock_guard guard(mutex_);
      again = !unfinished_.empty();
    }
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, again ? 0 : -1);
    const bool failed = n < 0 && errno != EINTR;
    if (failed) std::this_thread::sleep_for(kLongestPause);
    std::lock_guard guard(mutex_);
    due.clear();
    due.swap(unfinished_);
    // Without memory for the list, an event is lost: its connection is
    // looked at again at its next one (at the latest when the peer closes).
    try {
      for (int i = 0; i < n; ++i) due.push_back(events[i].data.u64);
      // epoll_wait failed: look at every held connection, at the longest pause.
      if (failed)
        for (const auto& [id, held] : held_) due.push_back(id);
    } catch (...) {
    }
    for (const std::uint64_t id : due) {
      auto found = held_.find(id);
      if (found == held_.end()) continue;
      const int socket = found->second.connection.fd();
      if (drain(socket) == Incoming::More) {
        // Looked at again without waiting; should that find no memory, at
        // its next event.
        try {
          unfinished_.push_back(id);
        } catch (...) {
        }
        continue;
      }
      if (!reply_unread(socket)) held_.erase(found);  // slot back, then closed
    }
    if (held_.empty()) {
      watching_ = false;
      return;
    }
  }
}

}  // namespace velmora::connection
