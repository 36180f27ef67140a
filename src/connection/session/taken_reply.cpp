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

struct Drain {
  Incoming incoming = Incoming::Drained;
  bool got_data = false;  // anything came: a byte, a descriptor or both
};

// Reads what the peer sent after its Request, without waiting, and closes
// every descriptor that came with it. Descriptors that the kernel could not
// install (no free descriptor here) it closes itself.
Drain drain(int socket) noexcept {
  Drain result;
  for (int read = 0; read < kReadsPerLook; ++read) {
    char data[4096];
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
    if (n <= 0) return result;
    result.got_data = true;
  }
  result.incoming = Incoming::More;
  return result;
}

// Ends a connection whose peer sent something after its Request: no more
// can come (the peer's sends fail), what came is read once, and the peer
// still finds its reply, then the end of the stream.
Drain end_after(int socket, Drain first) noexcept {
  if (!first.got_data) return first;
  (void)::shutdown(socket, SHUT_RDWR);
  Drain rest = drain(socket);
  rest.got_data = true;
  return rest;
}

bool reply_unread(int socket) noexcept {
  int unread = 0;
  return ::ioctl(socket, SIOCOUTQ, &unread) == 0 && unread > 0;
}

// Without the shared set: this thread looks at its own connection until
// the reply is taken (true), or until `until` when given (false).
bool wait_alone(int socket, std::optional<Clock::time_point> until, UnreadReplies::UnreadProbe unread) noexcept {
  bool ended = false;
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    const Drain drained = drain(socket);
    if (drained.got_data && !ended) {
      (void)end_after(socket, drained);
      ended = true;
    }
    if (!unread(socket)) return true;
    if (until && Clock::now() >= *until) return false;
    std::this_thread::sleep_for(pause);
  }
}

std::string duration_text(Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One withdrawal (counted already), logged within the kind's limit; `why`
// completes "Withdrew an unread reply of client UID U: ".
template <typename Why>
void note_withdrawn(Counters*, uid_t uid, Why why) noexcept {
  warn_session(SessionWarning::ReplyWithdrawn, uid,
               [&] { return "Withdrew an unread reply of client UID " + std::to_string(uid) + ": " + why(); });
}

void note_expired(Counters* counters, uid_t uid, Clock::duration bound) noexcept {
  note_withdrawn(counters, uid, [&] { return "not taken within " + duration_text(bound); });
}

void note_ended(Counters* counters, uid_t uid) noexcept {
  note_withdrawn(counters, uid, [] { return std::string("it sent more after its Request"); });
}

}  // namespace

UnreadReplies::UnreadReplies(Counters* counters, std::optional<Clock::duration> withdraw_after,
                             Withdrawals withdrawals, UnreadProbe probe)
    : counters_(counters),
      withdraw_after_(withdraw_after),
      withdrawals_(withdrawals),
      probe_(probe ? probe : &reply_unread),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

void UnreadReplies::hold(socket::Connection connection, UserLimit::Slot slot) noexcept {
  const int socket = connection.fd();
  const uid_t uid = slot.uid();
  const Clock::time_point since = Clock::now();
  std::optional<Clock::time_point> until;
  if (withdraw_after_) until = since + *withdraw_after_;
  // Withdrawn at its bound: counted once its slot is given back.
  const auto wait_for_own = [&](UserLimit::Slot& own) {
    const bool taken = wait_alone(socket, until, probe_);
    own.release();
    if (taken) return;
    if (counters_) counters_->withdrawn.fetch_add(1, std::memory_order_relaxed);
    note_expired(counters_, uid, *withdraw_after_);
  };
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  try {
    held_.try_emplace(id, std::move(connection), std::move(slot), counters_, since);
  } catch (...) {
    // No memory for the set: the connection and the slot were not moved
    // from (try_emplace allocates its node before it takes them).
    lock.unlock();
    wait_for_own(slot);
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
    wait_for_own(node.mapped().slot);
    return;  // node: the connection closed
  }
  // From here on no thread of its own waits for it.
  held_.find(id)->second.slot.wait();
  if (watching_) return;
  watching_ = true;
  lock.unlock();
  watch();
}

bool UnreadReplies::may_withdraw(std::optional<uid_t> uid) const noexcept {
  if (!withdraw_after_ || withdrawn_.size() >= withdrawals_.total) return false;
  return !uid || withdrawn_of(*uid) < withdrawals_.per_user;
}

std::uint64_t UnreadReplies::withdrawn_of(uid_t uid) const noexcept {
  auto found = withdrawn_by_uid_.find(uid);
  return found == withdrawn_by_uid_.end() ? 0 : found->second;
}

bool UnreadReplies::holds_its_share(uid_t uid) noexcept {
  if (uid == 0) return false;
  std::lock_guard guard(mutex_);
  return withdrawn_of(uid) >= withdrawals_.per_user;
}

UnreadReplies::Map::node_type UnreadReplies::withdraw(Map::iterator it) noexcept {
  Held& held = it->second;
  // Counted once its place is free: whoever sees the count sees the place.
  const auto count = [&] {
    if (counters_) counters_->withdrawn.fetch_add(1, std::memory_order_relaxed);
  };
  try {
    ++withdrawn_by_uid_[held.uid];
  } catch (...) {
    // Not watched for want of memory: closed at once (by the caller, with
    // the lock let go), its charge no longer known.
    held.slot.release();
    count();
    return held_.extract(it);
  }
  held.slot.release();  // its place is free at once
  held.no_longer_unread();
  count();
  if (!held.ended) (void)::shutdown(held.connection.fd(), SHUT_RDWR);
  held.ended = true;
  held.withdrawn = true;
  withdrawn_.insert(held_.extract(it));
  return {};
}

UnreadReplies::Map::node_type UnreadReplies::take_out(Map& map, Map::iterator it) noexcept {
  if (&map == &withdrawn_) {
    auto found = withdrawn_by_uid_.find(it->second.uid);
    if (found != withdrawn_by_uid_.end() && --found->second == 0) withdrawn_by_uid_.erase(found);
  }
  return map.extract(it);
}

std::uint64_t UnreadReplies::withdrawn_held(std::optional<uid_t> uid) noexcept {
  std::lock_guard guard(mutex_);
  return uid ? withdrawn_of(*uid) : withdrawn_.size();
}

bool UnreadReplies::withdraw_oldest(uid_t for_uid) noexcept {
  if (!withdraw_after_) return false;
  // The one being looked at (never more than one) is passed over.
  std::unique_lock lock(mutex_);
  if (!may_withdraw(std::nullopt)) return false;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->second.busy) continue;
    const uid_t uid = it->second.uid;
    Map::node_type closed = withdraw(it);
    lock.unlock();
    closed = {};
    note_withdrawn(counters_, uid, [&] { return "the oldest, to serve client UID " + std::to_string(for_uid); });
    return true;
  }
  return false;
}

std::optional<Clock::time_point> UnreadReplies::withdraw_due(Clock::time_point now, std::vector<uid_t>& withdrawn,
                                                             std::vector<Map::node_type>& closed) noexcept {
  if (!withdraw_after_) return std::nullopt;
  while (!held_.empty() && held_.begin()->second.since + *withdraw_after_ <= now) {
    auto it = held_.begin();
    if (!may_withdraw(it->second.uid)) {
      // Held on with its slot, as if handed over now, under a new id.
      auto node = held_.extract(it);
      node.key() = next_id_++;
      node.mapped().since = now;
      // A look again still due carries the old id, which finds nothing.
      node.mapped().looking_again = false;
      epoll_event event{};
      event.events = EPOLLET | EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      event.data.u64 = node.key();
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, node.mapped().connection.fd(), &event);
      held_.insert(std::move(node));
      continue;
    }
    try {
      withdrawn.push_back(it->second.uid);
    } catch (...) {
      // Withdrawn all the same, and counted, though not logged.
    }
    if (Map::node_type node = withdraw(it)) {
      try {
        closed.push_back(std::move(node));
      } catch (...) {
        // Closed here, under the lock: nobody else can be reading it.
      }
    }
  }
  if (held_.empty()) return std::nullopt;
  return held_.begin()->second.since + *withdraw_after_;
}

void UnreadReplies::watch() noexcept {
  // Connections to look at again, by when: those whose incoming data was
  // not all read at once, at once; and each one that had an event but
  // still shows its reply unread, a few times more. The kernel signals the
  // freed space before it takes the last of its own count off the queue,
  // so a look that follows the event at once may still see one byte there,
  // and no event follows. Only this thread uses it.
  struct Look {
    std::uint64_t id;
    std::size_t round;
  };
  std::multimap<Clock::time_point, Look> again;
  epoll_event events[kEventsPerWait];
  // Withdrawn with the lock held, logged once it is let go; and the same
  // for those that ended by sending more after the Request.
  std::vector<uid_t> withdrawn;
  std::vector<uid_t> ended;
  std::vector<Map::node_type> closed;
  const auto after_lock = [&] {
    closed.clear();  // each: the slot given back, then the connection closed
    for (const uid_t uid : withdrawn) note_expired(counters_, uid, *withdraw_after_);
    for (const uid_t uid : ended) note_ended(counters_, uid);
    withdrawn.clear();
    ended.clear();
  };

  // With the lock held: the entry of `id`, unread or withdrawn, and its map.
  const auto find = [&](std::uint64_t id) -> std::pair<Map*, Map::iterator> {
    if (auto found = held_.find(id); found != held_.end()) return {&held_, found};
    if (auto found = withdrawn_.find(id); found != withdrawn_.end()) return {&withdrawn_, found};
    return {nullptr, {}};
  };

  // One look at one connection: marked busy under the lock, read and
  // looked at with the lock let go, then dealt with under it again. Its
  // end (the slot given back, then the close) comes after the lock is let
  // go. Whatever cannot be noted for want of memory is looked at again at
  // its next event (at the latest when the peer closes). At most one look
  // again is noted for each connection, however many events it has.
  const auto look = [&](std::uint64_t id, std::size_t round) {
    int socket = -1;
    bool ended_before = false;
    {
      std::lock_guard guard(mutex_);
      auto [map, it] = find(id);
      if (!map || it->second.busy) return;
      it->second.busy = true;
      socket = it->second.connection.fd();
      ended_before = it->second.ended;
    }
    Drain drained = drain(socket);
    const bool ends_now = drained.got_data && !ended_before;
    if (ends_now) drained = end_after(socket, drained);
    const bool unread = probe_(socket);

    Map::node_type done;
    {
      std::lock_guard guard(mutex_);
      auto [map, it] = find(id);
      if (!map) return;  // never: nobody else takes out a busy connection
      Held& held = it->second;
      held.busy = false;
      if (ends_now) held.ended = true;
      try {
        if (!unread) {
          done = take_out(*map, it);
        } else if (ends_now && map == &held_ && may_withdraw(held.uid)) {
          const uid_t uid = held.uid;
          done = withdraw(it);
          ended.push_back(uid);
        } else if (drained.incoming == Incoming::More) {
          if (!held.looking_again) again.emplace(Clock::now(), Look{id, round});
          held.looking_again = true;
        } else if (round < std::size(kLooksAgain) && !held.looking_again) {
          again.emplace(Clock::now() + kLooksAgain[round], Look{id, round + 1});
          held.looking_again = true;
        }
      } catch (...) {
      }
    }
    // `done` goes here, the lock let go: the slot given back, then closed.
  };

  for (;;) {
    // The replies due withdrawn; none left to watch ends the thread.
    std::unique_lock lock(mutex_);
    const std::optional<Clock::time_point> next_withdrawal = withdraw_due(Clock::now(), withdrawn, closed);
    const bool empty = held_.empty() && withdrawn_.empty();
    if (empty) watching_ = false;
    lock.unlock();
    after_lock();
    if (empty) return;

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
    for (int i = 0; i < n; ++i) look(events[i].data.u64, 0);
    for (auto now = Clock::now(); !again.empty() && again.begin()->first <= now;) {
      const Look due = again.begin()->second;
      again.erase(again.begin());
      {
        std::lock_guard guard(mutex_);
        if (auto [map, it] = find(due.id); map) it->second.looking_again = false;
      }
      look(due.id, due.round);
    }
    // epoll_wait failed: every held connection, at the longest pause.
    if (failed) {
      std::vector<std::uint64_t> ids;
      try {
        std::lock_guard guard(mutex_);
        for (const auto& [id, held] : held_) ids.push_back(id);
        for (const auto& [id, held] : withdrawn_) ids.push_back(id);
      } catch (...) {
      }
      for (const std::uint64_t id : ids) look(id, std::size(kLooksAgain));
    }
  }
}

}  // namespace velmora::connection
