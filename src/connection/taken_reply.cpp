#include "connection/taken_reply.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>
#include <thread>

namespace velmora::connection {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(250);
constexpr int kEventsPerWait = 64;
// After an event that left a reply unread: looks at it again so long after.
constexpr std::chrono::milliseconds kLooksAgain[] = {std::chrono::milliseconds(1), std::chrono::milliseconds(10),
                                                     std::chrono::milliseconds(100)};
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
  using Clock = std::chrono::steady_clock;
  // Connections to look at again, by when: those whose incoming data was
  // not all read at once (a flood), at once; and each one that had an event
  // but still shows its reply unread, a few times more. The kernel signals
  // the freed space before it takes the last of its own count off the
  // queue, so a look that follows the event at once may still see one byte
  // there, and no event follows.
  struct Look {
    std::uint64_t id;
    std::size_t round;
  };
  std::multimap<Clock::time_point, Look> again;
  epoll_event events[kEventsPerWait];

  // With the lock held. Whatever cannot be noted for want of memory is
  // looked at again at its next event (at the latest when the peer closes).
  // At most one look again is noted for each connection, however many
  // events it has.
  const auto look = [&](std::uint64_t id, std::size_t round) {
    auto found = held_.find(id);
    if (found == held_.end()) return;
    Held& held = found->second;
    const int socket = held.connection.fd();
    try {
      if (drain(socket) == Incoming::More) {
        if (!held.looking_again) again.emplace(Clock::now(), Look{id, round});
        held.looking_again = true;
        return;
      }
      if (!reply_unread(socket)) {
        held_.erase(found);  // slot back, then closed
        return;
      }
      if (round < std::size(kLooksAgain) && !held.looking_again) {
        again.emplace(Clock::now() + kLooksAgain[round], Look{id, round + 1});
        held.looking_again = true;
      }
    } catch (...) {
    }
  };

  for (;;) {
    int timeout = -1;
    if (!again.empty()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(again.begin()->first - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    }
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    const bool failed = n < 0 && errno != EINTR;
    if (failed) std::this_thread::sleep_for(kLongestPause);
    std::lock_guard guard(mutex_);
    for (int i = 0; i < n; ++i) look(events[i].data.u64, 0);
    const auto now = Clock::now();
    while (!again.empty() && again.begin()->first <= now) {
      const Look due = again.begin()->second;
      again.erase(again.begin());
      if (auto found = held_.find(due.id); found != held_.end()) found->second.looking_again = false;
      look(due.id, due.round);
    }
    // epoll_wait failed: every held connection, at the longest pause.
    if (failed) {
      std::vector<std::uint64_t> ids;
      try {
        for (const auto& [id, held] : held_) ids.push_back(id);
      } catch (...) {
      }
      for (const std::uint64_t id : ids) look(id, std::size(kLooksAgain));
    }
    if (held_.empty()) {
      watching_ = false;
      return;
    }
  }
}

}  // namespace velmora::connection
