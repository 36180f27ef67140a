// UserBurstLimit: a BurstLimit for each user, so that one user's flood of a
// kind of line drops that user's lines alone.
//
// Users are known by the line's uid. At most kTrackedUsers are tracked at
// once (those back at a whole burst are forgotten first to make room);
// beyond them the rest share one limit, whose notice names the uids it
// dropped lines of. Root is always tracked: no other user's lines can ever
// drop root's.
//
//   auto turn = limit.allow(uid, UserBurstLimit::Clock::now());
//   if (turn.write) { if (turn.suppressed) ...turn.uids...; VELMORA_LOG(...); }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection/log_limits/burst_limit.hpp"

namespace velmora::connection {

class UserBurstLimit {
 public:
  using Clock = BurstLimit::Clock;

  static constexpr std::size_t kTrackedUsers = 256;
  // uids named in one notice of the shared limit; more are left unnamed.
  static constexpr std::size_t kNamedUids = 8;

  struct Turn {
    bool write;
    std::uint64_t suppressed;  // as BurstLimit's
    std::vector<uid_t> uids;   // whose lines those were (when suppressed)
  };

  UserBurstLimit(int burst, double per_second) : burst_(burst), per_second_(per_second), shared_(burst, per_second) {}

  Turn allow(uid_t uid, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    BurstLimit* own = find_or_track(uid, now);
    if (own) {
      const BurstLimit::Turn turn = own->allow(now);
      Turn result{turn.write, turn.suppressed, {}};
      if (turn.suppressed > 0) result.uids.push_back(uid);
      return result;
    }
    const BurstLimit::Turn turn = shared_.allow(now);
    if (!turn.write) {
      note_shared(uid);
      return {false, 0, {}};
    }
    Turn result{true, turn.suppressed, {}};
    if (turn.suppressed > 0) result.uids = std::exchange(shared_uids_, {});
    return result;
  }

 private:
  // With the lock held: the uid's own limit, or none when no more can be
  // tracked (std::bad_alloc counts as none).
  BurstLimit* find_or_track(uid_t uid, Clock::time_point now) {
    auto found = users_.find(uid);
    if (found != users_.end()) return &found->second;
    if (users_.size() >= kTrackedUsers && uid != 0) forget_idle(now);
    if (users_.size() >= kTrackedUsers && uid != 0) return nullptr;
    try {
      return &users_.try_emplace(uid, burst_, per_second_).first->second;
    } catch (...) {
      return nullptr;
    }
  }

  void forget_idle(Clock::time_point now) {
    for (auto it = users_.begin(); it != users_.end();)
      it = it->first != 0 && it->second.idle(now) ? users_.erase(it) : std::next(it);
  }

  void note_shared(uid_t uid) {
    for (const uid_t named : shared_uids_)
      if (named == uid) return;
    if (shared_uids_.size() >= kNamedUids) return;
    try {
      shared_uids_.push_back(uid);
    } catch (...) {
    }
  }

  std::mutex mutex_;
  const int burst_;
  const double per_second_;
  std::unordered_map<uid_t, BurstLimit> users_;
  BurstLimit shared_;
  std::vector<uid_t> shared_uids_;  // named in the shared limit's next notice
};

}  // namespace velmora::connection
