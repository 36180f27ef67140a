// UserLimit: how many connections each non-root user, and all of them
// together, have being served or holding a reply that their peer has not
// taken yet.
//
// The listener admits a connection by its peer's uid (SO_PEERCRED) before it
// starts the connection's thread; the Slot it gets travels with the thread.
// The session gives it back once its peer has taken the reply (or closed),
// before it closes the connection; else the slot goes when it is destroyed,
// however the session ended. Root is never counted: it fills the cache, and
// boot starts many root processes at once.
//
// A slot is served while its session has a thread, and waiting once the
// session has handed its connection to UnreadReplies (Slot::wait), where
// it holds a descriptor but no thread. `max_served` bounds the served ones
// of all non-root users together, so that root always finds a thread.
//
// The total bound keeps the connections' descriptors, and unread replies,
// from stopping the daemon: every Found in flight (sent, not yet received)
// is charged by the kernel to the daemon's user, and past the daemon's
// RLIMIT_NOFILE no further descriptor can be sent, root's included, unless
// the daemon holds CAP_SYS_RESOURCE. Without it, a non-root connection keeps
// its slot while its one reply is in flight, so non-root replies in flight
// never exceed `max_total`; with it, UnreadReplies may withdraw them, and a
// withdrawn reply's charge no longer matters. Within that total, a user may
// take at most half of what the other users leave free, so one user alone
// can never shut another out.
//
//   UserLimit limit(config.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser),
//                   descriptor_limit / 2);
//   auto slot = limit.admit(uid);
//   if (!slot) { /* uid has reached its limit: close this one */ }
//
// admit never waits for a session: the lock it takes is held by others only
// for one count's change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmora::connection {

class UserLimit {
  struct Counts;

 public:
  // A connection's place in its user's count; move-only, given back once.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() { release(); }

    // Whether the slot counts against a limit (not root's, not given back).
    bool counted() const { return counts_ != nullptr; }
    // Gives the slot back now; later calls and the destructor do nothing.
    void release() noexcept;
    // The peer uid that the slot was admitted for.
    uid_t uid() const { return uid_; }
    // Its session no longer holds a thread: the slot counts against the
    // total only, no longer against `max_served`. Later calls do nothing.
    void wait() noexcept;

   private:
    friend class UserLimit;
    Slot(std::shared_ptr<Counts> counts, uid_t uid) : counts_(std::move(counts)), uid_(uid) {}

    std::shared_ptr<Counts> counts_;  // null: not counted (root, given back, or moved from)
    uid_t uid_;
    bool served_ = true;
  };

  static constexpr std::uint64_t kNoTotal = std::numeric_limits<std::uint64_t>::max();

  // At most `limit` slots for each non-root uid, `max_total` for all of
  // them together, and `max_served` of those served.
  explicit UserLimit(std::uint64_t limit, std::uint64_t max_total = kNoTotal,
                     std::uint64_t max_served = kNoTotal);

  // A slot for one more connection of `uid`, or nothing when that non-root
  // uid holds limit_for(uid) slots already (a limit of 0 admits no non-root
  // connection) or `max_served` slots are served. uid 0 is always admitted.
  std::optional<Slot> admit(uid_t uid);

  // The configured limit for each non-root uid.
  std::uint64_t limit() const { return limit_; }
  // A new limit for the admissions that follow; connections being served
  // stay, even where they are more than it. Called by the thread that admits.
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // The most slots `uid` may hold now: the configured limit, or less when
  // the other users leave little of the total free, or what it holds while
  // every served place is taken.
  std::uint64_t limit_for(uid_t uid) const;
  // Whether a refusal of `uid` is for want of room in the total alone: the
  // total is full, a served place is free, and a slot given back by another
  // user would admit it (under the halving rule: it holds none), so that a
  // user at its own share can never make another's slot be given back.
  bool short_of_total(uid_t uid) const;
  // Slots that `uid` holds now (0 for root).
  std::uint64_t count(uid_t uid) const;

 private:
  struct Counts {
    mutable std::mutex mutex;
    std::unordered_map<uid_t, std::uint64_t> by_uid;  // only uids with a count above 0
    std::uint64_t total = 0;
    std::uint64_t served = 0;
  };

  std::uint64_t limit_locked(std::uint64_t own, std::uint64_t more_free = 0) const;
  std::uint64_t own_locked(uid_t uid) const;

  std::uint64_t limit_;
  std::uint64_t max_total_;
  std::uint64_t max_served_;
  // Shared with every Slot, so that a slot may outlive the listener's object.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace velmora::connection
