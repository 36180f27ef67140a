// UnreadReplies: where a non-root connection waits, with its slot, until
// its peer has taken the reply.
//
//   replies.hold(std::move(connection), std::move(slot));  // then the session's thread may end
//
// A reply sent but not yet received stays in the socket's send queue
// (SIOCOUTQ counts it), and the descriptor it carries is charged to the
// daemon's user until then; past the daemon's RLIMIT_NOFILE the kernel
// refuses every further SCM_RIGHTS send, root's included. Closing our end
// would not end that charge while the peer keeps its end open, and nothing
// would be left to see when it ends: so the slot is kept, and the connection
// open, until the queue is empty (the peer read the reply, or its end is
// gone). Then the slot is given back and the connection shut down and
// closed, in that order.
//
// Waiting costs no thread and no CPU: every held connection is in one epoll
// set, edge-triggered for writing space, which the kernel signals each time
// the peer's read frees what we sent (and looked at a few times more in the
// 100 ms after an event, since the kernel signals just before its count
// reaches zero); one waiting session's thread watches the whole set and
// ends once it is empty, so that no thread exists but one per connection. Whatever a client sends after its Request, descriptors
// included, is read and closed as it arrives: a client's own end of the
// connection, sent to us, never lives on in our receive queue, holding the
// reply it was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "connection/socket/connection.hpp"
#include "connection/user_limit.hpp"
#include "fd.hpp"
#include "statistics.hpp"

namespace velmora::connection {

class UnreadReplies {
 public:
  // Counts the connections held in `counters->unread`, when given.
  explicit UnreadReplies(Counters* counters = nullptr);
  UnreadReplies(const UnreadReplies&) = delete;
  UnreadReplies& operator=(const UnreadReplies&) = delete;

  // Keeps the connection and its slot until nothing sent on it is left
  // unread. Returns at once, unless no thread is watching the held ones:
  // then the caller's thread watches them all, and returns when none is
  // left. Should the set be out of reach (no memory, no epoll), the caller
  // waits for its own connection alone, looking at its queue with a pause
  // that grows from 1 ms to 250 ms.
  void hold(socket::Connection connection, UserLimit::Slot slot) noexcept;

 private:
  struct Held {
    Held(socket::Connection c, UserLimit::Slot s, Counters* counters)
        : connection(std::move(c)), slot(std::move(s)), counters(counters) {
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
    bool looking_again = false;  // the watcher has noted to look at it again
  };

  void watch() noexcept;

  Counters* counters_;
  std::mutex mutex_;
  Fd epoll_;
  std::unordered_map<std::uint64_t, Held> held_;
  std::uint64_t next_id_ = 0;
  bool watching_ = false;
};

}  // namespace velmora::connection
