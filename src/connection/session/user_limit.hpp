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
// A connection admitted with its socket is silent until its session has
// read the Request (Slot::requested). When every place that a non-root
// connection could take is taken, a user that holds fewer slots than the
// user that holds most makes room from that user: its oldest silent
// connection is shut down (its session then ends without a word) and its
// slot counts no more, at once, so that a group of users, however fast it
// reconnects, can never hold more than the others leave it.
//
// admit never waits for a session: the lock it takes is held by others only
// for one count's change (or one shutdown).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmora::connection {

class UserLimit {
  struct Counts;
  struct Place;

 public:
  // A connection's place in its user's count; move-only, given back once.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() { release(); }

    // Whether the slot counts against a limit (not root's, not given back,
    // not ended to make room for another user).
    bool counted() const;
    // Gives the slot back now; later calls and the destructor do nothing.
    void release() noexcept;
    // The peer uid that the slot was admitted for.
    uid_t uid() const { return uid_; }
    // Its session no longer holds a thread: the slot counts against the
    // total only, no longer against `max_served`. Later calls do nothing.
    void wait() noexcept;
    // Its session has read the Request (or failed to): from now on the slot
    // is not silent and no other user's admission can end it. False when it
    // was ended already to make room for another user (its socket shut
    // down, its place given to that user): the session is to end quietly.
    bool requested() noexcept;

   private:
    friend class UserLimit;
    Slot(std::shared_ptr<Counts> counts, std::unique_ptr<Place> place, uid_t uid)
        : counts_(std::move(counts)), place_(std::move(place)), uid_(uid) {}

    std::shared_ptr<Counts> counts_;  // null: not counted (root, given back, or moved from)
    std::unique_ptr<Place> place_;    // with counts_
    uid_t uid_;
  };

  // Why admit refused a connection, read with the counts it was refused by.
  struct Refusal {
    // The most slots the user may hold now (see limit_for).
    std::uint64_t limit;
    // For want of room in a full total alone (see short_of_total).
    bool short_of_total;
  };

  // A connection ended to make room for another user's (in admit).
  struct Ended {
    uid_t uid;     // whose it was
    uid_t for_uid; // who was admitted in its place
  };

  static constexpr std::uint64_t kNoTotal = std::numeric_limits<std::uint64_t>::max();

  // At most `limit` slots for each non-root uid, `max_total` for all of
  // them together, and `max_served` of those served.
  explicit UserLimit(std::uint64_t limit, std::uint64_t max_total = kNoTotal,
                     std::uint64_t max_served = kNoTotal);

  // A slot for one more connection of `uid`, or why not: that non-root uid
  // holds limit_for(uid) slots already (a limit of 0 admits no non-root
  // connection) or `max_served` slots are served. uid 0 is always admitted.
  // With its `socket`, the slot is silent until Slot::requested(); and
  // where the refusal would be for want of room that others hold (every
  // served place taken, or the total full), the oldest silent connection
  // of the user that holds most is ended in its favour (shutdown(2) of that
  // socket), provided that user holds more than `uid` will then; `ended`
  // says whose, when given.
  std::expected<Slot, Refusal> admit(uid_t uid, int socket = -1, std::optional<Ended>* ended = nullptr);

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
  // One counted slot's state, guarded by the counts' lock.
  struct Place {
    std::uint64_t id;
    bool served = true;
    bool given_back = false;  // ended for another user: its counts are gone
    int silent_socket = -1;   // until the Request is read
  };

  struct User {
    std::uint64_t count = 0;
    std::map<std::uint64_t, Place*> silent;  // by id: the first is the oldest
  };

  struct Counts {
    mutable std::mutex mutex;
    std::unordered_map<uid_t, User> by_uid;  // only uids with a count above 0
    std::uint64_t total = 0;
    std::uint64_t served = 0;
    std::uint64_t next_id = 0;
  };

  std::uint64_t limit_locked(std::uint64_t own, std::uint64_t more_free = 0) const;
  std::uint64_t own_locked(uid_t uid) const;
  bool short_of_total_locked(std::uint64_t own) const;
  std::uint64_t limit_for_locked(std::uint64_t own) const;
  bool admissible_locked(std::uint64_t own) const;
  // Ends the oldest silent connection of the user that holds most, if it
  // holds more than one beyond `own`; whose it was.
  std::optional<uid_t> end_silent_locked(std::uint64_t own);
  // Takes a counted place's share out of the counts.
  static void give_back_locked(Counts& counts, uid_t uid, Place& place);

  std::uint64_t limit_;
  std::uint64_t max_total_;
  std::uint64_t max_served_;
  // Shared with every Slot, so that a slot may outlive the listener's object.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace velmora::connection
