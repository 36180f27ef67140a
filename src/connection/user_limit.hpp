// UserLimit: how many connections each non-root user has being served.
//
// The listener admits a connection by its peer's uid (SO_PEERCRED) before it
// starts the connection's thread; the Slot it gets travels with the thread
// and gives the count back when it is destroyed, however the session ended.
// Root is never counted: it fills the cache, and boot starts many root
// processes at once.
//
//   UserLimit limit(config.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser));
//   auto slot = limit.admit(uid);
//   if (!slot) { /* uid has `limit` connections being served: close this one */ }
//
// admit never waits for a session: the lock it takes is held by others only
// for one count's change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmora::connection {

class UserLimit {
  struct Counts;

 public:
  // A connection's place in its user's count; move-only, released once.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class UserLimit;
    Slot(std::shared_ptr<Counts> counts, uid_t uid) : counts_(std::move(counts)), uid_(uid) {}

    std::shared_ptr<Counts> counts_;  // null: not counted (root, or moved from)
    uid_t uid_;
  };

  explicit UserLimit(std::uint64_t limit);

  // A slot for one more connection of `uid`, or nothing when that non-root
  // uid already has `limit` connections being served (a limit of 0 admits
  // no non-root connection). uid 0 is always admitted.
  std::optional<Slot> admit(uid_t uid);

  std::uint64_t limit() const { return limit_; }
  // A new limit for the admissions that follow; connections being served
  // stay, even where they are more than it. Called by the thread that admits.
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // Connections of `uid` being served now (0 for root).
  std::uint64_t count(uid_t uid) const;

 private:
  struct Counts {
    mutable std::mutex mutex;
    std::unordered_map<uid_t, std::uint64_t> by_uid;  // only uids with a count above 0
  };

  std::uint64_t limit_;
  // Shared with every Slot, so that a slot may outlive the listener's object.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace velmora::connection
