#include "connection/session/user_limit.hpp"

#include <algorithm>
#include <utility>

namespace velmora::connection {

UserLimit::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), uid_(other.uid_) {}

void UserLimit::Slot::release() noexcept {
  if (!counts_) return;
  {
    std::lock_guard guard(counts_->mutex);
    auto found = counts_->by_uid.find(uid_);
    if (found != counts_->by_uid.end()) {
      --counts_->total;
      if (--found->second == 0) counts_->by_uid.erase(found);
    }
  }
  counts_.reset();
}

UserLimit::UserLimit(std::uint64_t limit, std::uint64_t max_total) : limit_(limit), max_total_(max_total) {}

// With the counts' lock held, for a user that holds `own` slots: half of
// what the others leave free of the total (rounded up, so that a total of
// one still admits one), and never more than the configured limit.
std::uint64_t UserLimit::limit_locked(std::uint64_t own) const {
  const std::uint64_t others = counts_->total - own;
  const std::uint64_t free = max_total_ > others ? max_total_ - others : 0;
  return std::min(limit_, free / 2 + free % 2);
}

std::optional<UserLimit::Slot> UserLimit::admit(uid_t uid) {
  if (uid == 0) return Slot(nullptr, uid);
  std::lock_guard guard(counts_->mutex);
  std::uint64_t& count = counts_->by_uid[uid];
  if (count >= limit_locked(count)) {
    if (count == 0) counts_->by_uid.erase(uid);
    return std::nullopt;
  }
  ++count;
  ++counts_->total;
  return Slot(counts_, uid);
}

std::uint64_t UserLimit::limit_for(uid_t uid) const {
  if (uid == 0) return kNoTotal;
  std::lock_guard guard(counts_->mutex);
  auto found = counts_->by_uid.find(uid);
  return limit_locked(found == counts_->by_uid.end() ? 0 : found->second);
}

std::uint64_t UserLimit::count(uid_t uid) const {
  std::lock_guard guard(counts_->mutex);
  auto found = counts_->by_uid.find(uid);
  return found == counts_->by_uid.end() ? 0 : found->second;
}

}  // namespace velmora::connection
