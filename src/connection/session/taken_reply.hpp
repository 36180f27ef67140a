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
// back at once and the connection shut down, so that the peer sees the end
// of the stream after its reply. A withdrawn reply still charges the
// daemon's user and memory for as long as the peer keeps it unread, so the
// set keeps watching its connection until the peer has taken it or closed,
// and keeps at most `Withdrawals::total` such connections at once: past it
// nothing is withdrawn and a reply keeps its slot until it is taken. A
// user with `Withdrawals::per_user` of them has no more of its own replies
// withdrawn at their bound (they keep their slots), and the listener
// refuses its new connections (holds_its_share); only to make room for
// another user is one of its replies withdrawn still. So what users can
// make the daemon hold through withdrawn replies is bounded, in all and
// for each user.
//
// A set that does not withdraw keeps the slot, and the connection open,
// until the queue is empty (the peer read the reply, or its end is gone),
// so that unread replies never outnumber the slots. Either way the slot is
// given back before the connection is closed.
//
// A client sends nothing after its Request: the first byte that comes
// (descriptors with it are closed) ends the connection: it is shut down,
// what is left in it read once, and its reply withdrawn where the set
// withdraws at all (else it keeps its slot until the reply is taken). A
// client's own end of the connection, sent to us, thus never lives on in
// our receive queue holding the reply it was sent, and no flood after a
// Request costs more than one read of what it had sent by then.
//
// Waiting costs no thread and no CPU: every held connection is in one epoll
// set, edge-triggered for writing space, which the kernel signals each time
// the peer's read frees what we sent (and looked at a few times more in the
// 100 ms after an event, since the kernel signals just before its count
// reaches zero); one waiting session's thread watches the whole set and
// ends once it is empty, so that no thread exists but one per connection.
// That thread reads, looks at queues and closes connections with the set's
// lock let go: the lock is held only to find, mark and take out entries, so
// that a reply taken gives its slot back however many others are being
// read. A connection being looked at is marked busy, and nobody else closes
// it meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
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
  // What withdrawn replies may hold at once: connections withdrawn and
  // still watched, of all users and of each.
  struct Withdrawals {
    std::uint64_t total;
    std::uint64_t per_user;
  };
  static constexpr Withdrawals kDefaultWithdrawals{4096, 256};

  // Whether a reply sent on the socket is still unread (SIOCOUTQ above 0);
  // a test may look in its own way.
  using UnreadProbe = bool (*)(int socket) noexcept;

  explicit UnreadReplies(Counters* counters = nullptr,
                         std::optional<Clock::duration> withdraw_after = std::nullopt,
                         Withdrawals withdrawals = kDefaultWithdrawals, UnreadProbe probe = nullptr);
  UnreadReplies(const UnreadReplies&) = delete;
  UnreadReplies& operator=(const UnreadReplies&) = delete;

  // Keeps the connection and its slot until nothing sent on it is left
  // unread. Returns at once, unless no thread is watching the held ones:
  // then the caller's thread watches them all, and returns when none is
  // left. Should the set be out of reach (no memory, no epoll), the caller
  // waits for its own connection alone, looking at its queue with a pause
  // that grows from 1 ms to 250 ms.
  void hold(socket::Connection connection, UserLimit::Slot slot) noexcept;

  // Withdraws the reply held longest (of a user below its share of the
  // withdrawals, none being looked at), to make room for a connection of
  // `for_uid` (named in the log line); whether there was one to withdraw.
  // A set made without `withdraw_after` withdraws nothing.
  bool withdraw_oldest(uid_t for_uid) noexcept;

  // Withdrawn connections watched now (of `uid`, when given).
  std::uint64_t withdrawn_held(std::optional<uid_t> uid = std::nullopt) noexcept;
  // Whether non-root `uid` has its share of withdrawn replies unread: its
  // new connections are to be refused until it takes or drops some.
  bool holds_its_share(uid_t uid) noexcept;

 private:
  struct Held {
    Held(socket::Connection c, UserLimit::Slot s, Counters* counters, Clock::time_point since)
        : connection(std::move(c)), slot(std::move(s)), uid(slot.uid()), counters(counters), since(since) {
      if (counters) counters->unread.fetch_add(1, std::memory_order_relaxed);
    }
    Held(const Held&) = delete;
    ~Held() { no_longer_unread(); }
    void no_longer_unread() noexcept {
      if (counters) counters->unread.fetch_sub(1, std::memory_order_relaxed);
      counters = nullptr;
    }
    // Destroyed in reverse order: the slot is given back before the
    // connection is closed.
    socket::Connection connection;
    UserLimit::Slot slot;
    uid_t uid;
    Counters* counters;          // null once withdrawn: no longer counted as unread
    Clock::time_point since;     // when it was handed over
    bool busy = false;           // the watcher is looking at it, the lock let go
    bool looking_again = false;  // the watcher has noted to look at it again
    bool ended = false;          // something came after the Request: shut down
    bool withdrawn = false;      // slot given back, watched until taken
  };
  using Map = std::map<std::uint64_t, Held>;

  void watch() noexcept;
  // With the lock held: withdraws every reply held `withdraw_after` or
  // longer at `now` (one whose user is at its share of the withdrawals is
  // held on, from now), noting each one's uid in `withdrawn`; when it is
  // due next, if any is held.
  // Any that must be closed (no memory to watch it) go to `closed`.
  std::optional<Clock::time_point> withdraw_due(Clock::time_point now, std::vector<uid_t>& withdrawn,
                                                std::vector<Map::node_type>& closed) noexcept;
  // With the lock held: whether one more reply may be withdrawn (of `uid`,
  // below its share, when given; else to make room for another user).
  bool may_withdraw(std::optional<uid_t> uid) const noexcept;
  // With the lock held: withdrawn replies of `uid` watched now.
  std::uint64_t withdrawn_of(uid_t uid) const noexcept;
  // With the lock held: gives the held reply's slot back, shuts its
  // connection down and moves it to the withdrawn ones; or, where that
  // cannot be noted (no memory), takes it out to be closed by the caller.
  Map::node_type withdraw(Map::iterator held) noexcept;
  // With the lock held: takes the connection out of the set (unread or
  // withdrawn), to be destroyed once the lock is let go.
  Map::node_type take_out(Map& map, Map::iterator held) noexcept;

  Counters* counters_;
  std::optional<Clock::duration> withdraw_after_;
  Withdrawals withdrawals_;
  UnreadProbe probe_;
  std::mutex mutex_;
  Fd epoll_;
  // By id, given in the order of handing over: the first is the oldest.
  // Replies unread, with their slots; and those withdrawn, still watched.
  Map held_;
  Map withdrawn_;
  std::unordered_map<uid_t, std::uint64_t> withdrawn_by_uid_;
  std::uint64_t next_id_ = 0;
  bool watching_ = false;
};

}  // namespace velmora::connection
