#include "connection/session/taken_reply.hpp"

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
#include <string>
#include <thread>

#include "connection/log_limits/session_warning.hpp"
#include "connection/socket/received_descriptors.hpp"

namespace velmora::connection {
namespace {

using Clock = UnreadReplies::Clock;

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
    if (n >= 0) socket::for_each_received_descriptor(header, [](int fd) { Fd received(fd); });  // closed here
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
// the reply is taken (true), or until `until` when given (false).
bool wait_alone(int socket, std::optional<Clock::time_point> until) noexcept {
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    (void)drain(socket);
    if (!reply_unread(socket)) return true;
    if (until && Clock::now() >= *until) return false;
    std::this_thread::sleep_for(pause);
  }
}

std::string duration_text(Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One withdrawal, counted and (within the kind's limit) logged; `why`
// completes "Withdrew an unread reply of client UID U: ".
template <typename Why>
void note_withdrawn(Counters* counters, uid_t uid, Why why) noexcept {
  if (counters) counters->withdrawn.fetch_add(1, std::memory_order_relaxed);
  warn_session(SessionWarning::ReplyWithdrawn,
               [&] { return "Withdrew an unread reply of client UID " + std::to_string(uid) + ": " + why(); });
}

void note_expired(Counters* counters, uid_t uid, Clock::duration bound) noexcept {
  note_withdrawn(counters, uid, [&] { return "not taken within " + duration_text(bound); });
}

}  // namespace

UnreadReplies::UnreadReplies(Counters* counters, std::optional<Clock::duration> withdraw_after)
    : counters_(counters), withdraw_after_(withdraw_after), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

void UnreadReplies::hold(socket::Connection connection, UserLimit::Slot slot) noexcept {
  const int socket = connection.fd();
  const uid_t uid = slot.uid();
  const Clock::time_point since = Clock::now();
  std::optional<Clock::time_point> until;
  if (withdraw_after_) until = since + *withdraw_after_;
  const auto wait_for_own = [&] {
    if (!wait_alone(socket, until)) note_expired(counters_, uid, *withdraw_after_);
  };
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  try {
    held_.try_emplace(id, std::move(connection), std::move(slot), counters_, since);
  } catch (...) {
    // No memory for the set: the connection and the slot were not moved
    // from (try_emplace allocates its node before it takes them).
    lock.unlock();
    wait_for_own();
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
    wait_for_own();
    return;  // node: the slot given back, then the connection closed
  }
  // From here on no thread of its own waits for it.
  held_.find(id)->second.slot.wait();
  if (watching_) return;
  watching_ = true;
  lock.unlock();
  watch();
}

bool UnreadReplies::withdraw_oldest(uid_t for_uid) noexcept {
  if (!withdraw_after_) return false;
  std::unique_lock lock(mutex_);
  if (held_.empty()) return false;
  auto node = held_.extract(held_.begin());
  lock.unlock();
  const uid_t uid = node.mapped().slot.uid();
  node = {};  // the slot given back, then the connection closed
  note_withdrawn(counters_, uid, [&] { return "the oldest, to serve client UID " + std::to_string(for_uid); });
  return true;
}

std::optional<Clock::time_point> UnreadReplies::withdraw_due(Clock::time_point now,
                                                             std::vector<uid_t>& withdrawn) noexcept {
  if (!withdraw_after_) return std::nullopt;
  while (!held_.empty() && held_.begin()->second.since + *withdraw_after_ <= now) {
    try {
      withdrawn.push_back(held_.begin()->second.slot.uid());
    } catch (...) {
      // Withdrawn all the same, and counted, though not logged.
      if (counters_) counters_->withdrawn.fetch_add(1, std::memory_order_relaxed);
    }
    held_.erase(held_.begin());  // slot back, then closed
  }
  if (held_.empty()) return std::nullopt;
  return held_.begin()->second.since + *withdraw_after_;
}

void UnreadReplies::watch() noexcept {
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
  // Withdrawn with the lock held, logged once it is let go.
  std::vector<uid_t> withdrawn;
  const auto log_withdrawn = [&] {
    for (const uid_t uid : withdrawn) note_expired(counters_, uid, *withdraw_after_);
    withdrawn.clear();
  };
  std::optional<Clock::time_point> next_withdrawal;
  {
    std::lock_guard guard(mutex_);
    next_withdrawal = withdraw_due(Clock::now(), withdrawn);
  }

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
    log_withdrawn();
    std::optional<Clock::time_point> wake = next_withdrawal;
    if (!again.empty() && (!wake || again.begin()->first < *wake)) wake = again.begin()->first;
    int timeout = -1;
    if (wake) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    }
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    const bool failed = n < 0 && errno != EINTR;
    if (failed) std::this_thread::sleep_for(kLongestPause);
    std::unique_lock lock(mutex_);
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
    next_withdrawal = withdraw_due(Clock::now(), withdrawn);
    if (held_.empty()) {
      watching_ = false;
      lock.unlock();
      log_withdrawn();
      return;
    }
  }
}

}  // namespace velmora::connection
