// UnreadReplies: where a non-root connection waits, with its slot, until
// its peer has taken the reply, or the reply is withdrawn.
//
//   replies.hold(std::move(connection), std::move(slot));  // then the session's thread may end
//
// A reply sent but not yet received stays in the socket's send queue
// (SIOCOUTQ counts it), and the descriptor it carries is charged to the
// daemon's user until then; past the daemon's RLIMIT_NOFILE the kernel
// refuses every further SCM_RIGHTS send, root's included, unless the
// daemon holds CAP_SYS_RESOURCE. Closing our end does not end that charge
// while the peer keeps its end open.
//
// So a set made to withdraw (a daemon with CAP_SYS_RESOURCE, whom the
// charge does not bind) gives a reply up once it has waited `withdraw_after`
// untaken, and gives up the oldest one when the listener asks
// (withdraw_oldest) to make room for a new connection: its slot is given
// back and the connection closed. A set that does not withdraw keeps the
// slot, and the connection open, until the queue is empty (the peer read
// the reply, or its end is gone), so that unread replies never outnumber
// the slots. Either way the slot is given back before the connection is
// shut down and closed.
//
// Waiting costs no thread and no CPU: every held connection is in one epoll
// set, edge-triggered for writing space, which the kernel signals each time
// the peer's read frees what we sent (and looked at a few times more in the
// 100 ms after an event, since the kernel signals just before its count
// reaches zero); one waiting session's thread watches the whole set and
// ends once it is empty, so that no thread exists but one per connection.
// Whatever a client sends after its Request, descriptors included, is read
// and closed as it arrives: a client's own end of the connection, sent to
// us, never lives on in our receive queue, holding the reply it was sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "connection/socket/connection.hpp"
#include "connection/session/user_limit.hpp"
#include "fd.hpp"
#include "statistics.hpp"

namespace velmora::connection {

class UnreadReplies {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the connections held in `counters->unread`, and those withdrawn
  // in `counters->withdrawn`, when given. With `withdraw_after`, a reply
  // not taken so long after it was handed over is withdrawn; without it,
  // none ever is.
  explicit UnreadReplies(Counters* counters = nullptr,
                         std::optional<Clock::duration> withdraw_after = std::nullopt);
  UnreadReplies(const UnreadReplies&) = delete;
  UnreadReplies& operator=(const UnreadReplies&) = delete;

  // Keeps the connection and its slot until nothing sent on it is left
  // unread. Returns at once, unless no thread is watching the held ones:
  // then the caller's thread watches them all, and returns when none is
  // left. Should the set be out of reach (no memory, no epoll), the caller
  // waits for its own connection alone, looking at its queue with a pause
  // that grows from 1 ms to 250 ms.
  void hold(socket::Connection connection, UserLimit::Slot slot) noexcept;

  // Withdraws the reply held longest, to make room for a connection of
  // `for_uid` (named in the log line); whether there was one to withdraw.
  // A set made without `withdraw_after` withdraws nothing.
  bool withdraw_oldest(uid_t for_uid) noexcept;

 private:
  struct Held {
    Held(socket::Connection c, UserLimit::Slot s, Counters* counters, Clock::time_point since)
        : connection(std::move(c)), slot(std::move(s)), counters(counters), since(since) {
      if (counters) counters->unread.fetch_add(1, std::memory_order_relaxed);
    }
    Held(const Held&) = delete;
    ~Held() {
      if (counters) counters->unread.fetch_sub(1, std::memory_order_relaxed);
    }
    // Destroyed in reverse order: the slot is given back before the
    // connection is closed.
    socket::Connection connection;
    UserLimit::Slot slot;
    Counters* counters;
    Clock::time_point since;     // when it was handed over
    bool looking_again = false;  // the watcher has noted to look at it again
  };

  void watch() noexcept;
  // With the lock held: withdraws every reply held `withdraw_after` or
  // longer at `now`, noting each one's uid in `withdrawn`; when it is due
  // next, if any is held.
  std::optional<Clock::time_point> withdraw_due(Clock::time_point now, std::vector<uid_t>& withdrawn) noexcept;

  Counters* counters_;
  std::optional<Clock::duration> withdraw_after_;
  std::mutex mutex_;
  Fd epoll_;
  // By id, given in the order of handing over: the first is the oldest.
  std::map<std::uint64_t, Held> held_;
  std::uint64_t next_id_ = 0;
  bool watching_ = false;
};

}  // namespace velmora::connection
