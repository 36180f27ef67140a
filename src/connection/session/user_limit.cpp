#include "connection/session/user_limit.hpp"

#include <algorithm>
#include <utility>

namespace velmora::connection {

UserLimit::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), uid_(other.uid_), served_(other.served_) {}

void UserLimit::Slot::release() noexcept {
  if (!counts_) return;
  {
    std::lock_guard guard(counts_->mutex);
    auto found = counts_->by_uid.find(uid_);
    if (found != counts_->by_uid.end()) {
      --counts_->total;
      if (served_) --counts_->served;
      if (--found->second == 0) counts_->by_uid.erase(found);
    }
  }
  counts_.reset();
}

void UserLimit::Slot::wait() noexcept {
  if (!counts_ || !served_) return;
  std::lock_guard guard(counts_->mutex);
  --counts_->served;
  served_ = false;
}

UserLimit::UserLimit(std::uint64_t limit, std::uint64_t max_total, std::uint64_t max_served)
    : limit_(limit), max_total_(max_total), max_served_(max_served) {}

// With the counts' lock held, for a user that holds `own` slots: half of
// what the others leave free of the total, with `more_free` places more
// (rounded up, so that a total of one still admits one), and never more
// than the configured limit.
std::uint64_t UserLimit::limit_locked(std::uint64_t own, std::uint64_t more_free) const {
  const std::uint64_t others = counts_->total - own;
  const std::uint64_t free = (max_total_ > others ? max_total_ - others : 0) + more_free;
  return std::min(limit_, free / 2 + free % 2);
}

// With the counts' lock held: the slots that `uid` holds.
std::uint64_t UserLimit::own_locked(uid_t uid) const {
  auto found = counts_->by_uid.find(uid);
  return found == counts_->by_uid.end() ? 0 : found->second;
}

std::optional<UserLimit::Slot> UserLimit::admit(uid_t uid) {
  if (uid == 0) return Slot(nullptr, uid);
  std::lock_guard guard(counts_->mutex);
  std::uint64_t& count = counts_->by_uid[uid];
  if (count >= limit_locked(count) || counts_->served >= max_served_) {
    if (count == 0) counts_->by_uid.erase(uid);
    return std::nullopt;
  }
  ++count;
  ++counts_->total;
  ++counts_->served;
  return Slot(counts_, uid);
}

std::uint64_t UserLimit::limit_for(uid_t uid) const {
  if (uid == 0) return kNoTotal;
  std::lock_guard guard(counts_->mutex);
  const std::uint64_t own = own_locked(uid);
  // While every served place is taken, the user gets no more than it holds.
  if (counts_->served >= max_served_) return std::min(own, limit_locked(own));
  return limit_locked(own);
}

bool UserLimit::short_of_total(uid_t uid) const {
  if (uid == 0) return false;
  std::lock_guard guard(counts_->mutex);
  const std::uint64_t own = own_locked(uid);
  // Only a full total refuses for want of room; below it, the user is at
  // its own share, and another's slot given back would not admit it.
  if (counts_->total < max_total_ || counts_->served >= max_served_) return false;
  // What it may hold with one place more free (in effect: nothing held).
  return own < limit_locked(own, 1);
}

std::uint64_t UserLimit::count(uid_t uid) const {
  std::lock_guard guard(counts_->mutex);
  return own_locked(uid);
}

}  // namespace velmora::connection
