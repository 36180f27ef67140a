/*
 * Counts connections per uid in a map shared with the slots: admission adds one under the mutex,
 * and destroying the slot takes it off.
 */
#include "connection/user_limit.hpp"

#include <utility>

namespace velmora::connection {

// Nulling the source makes its destructor return early, so one admission is not subtracted twice.
UserLimit::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), uid_(other.uid_) {}

UserLimit::Slot::~Slot() {
  if (!counts_) return;
  std::lock_guard guard(counts_->mutex);
  auto found = counts_->by_uid.find(uid_);
  if (found != counts_->by_uid.end() && --found->second == 0) counts_->by_uid.erase(found);
}

UserLimit::UserLimit(std::uint64_t limit) : limit_(limit) {}

std::optional<UserLimit::Slot> UserLimit::admit(uid_t uid) {
  if (uid == 0) return Slot(nullptr, uid);
  std::lock_guard guard(counts_->mutex);
  std::uint64_t& count = counts_->by_uid[uid];
  if (count >= limit_) {
    // With a limit of 0, the lookup above has just inserted this zero entry; left in, refused uids
    // would pile up in the map.
    if (count == 0) counts_->by_uid.erase(uid);
    return std::nullopt;
  }
  ++count;
  return Slot(counts_, uid);
}

std::uint64_t UserLimit::count(uid_t uid) const {
  std::lock_guard guard(counts_->mutex);
  auto found = counts_->by_uid.find(uid);
  return found == counts_->by_uid.end() ? 0 : found->second;
}

}  // namespace velmora::connection
