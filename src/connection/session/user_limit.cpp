#include "connection/session/user_limit.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace velmora::connection {

UserLimit::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), place_(std::move(other.place_)), uid_(other.uid_) {}

bool UserLimit::Slot::counted() const {
  if (!counts_) return false;
  std::lock_guard guard(counts_->mutex);
  return !place_->given_back;
}

void UserLimit::give_back_locked(Counts& counts, uid_t uid, Place& place) {
  if (place.given_back) return;
  place.given_back = true;
  auto found = counts.by_uid.find(uid);
  if (found == counts.by_uid.end()) return;
  --counts.total;
  if (place.served) --counts.served;
  found->second.silent.erase(place.id);
  if (--found->second.count == 0) counts.by_uid.erase(found);
}

void UserLimit::Slot::release() noexcept {
  if (!counts_) return;
  {
    std::lock_guard guard(counts_->mutex);
    give_back_locked(*counts_, uid_, *place_);
  }
  counts_.reset();
  place_.reset();
}

void UserLimit::Slot::wait() noexcept {
  if (!counts_) return;
  std::lock_guard guard(counts_->mutex);
  if (!place_->served || place_->given_back) return;
  --counts_->served;
  place_->served = false;
}

bool UserLimit::Slot::requested() noexcept {
  if (!counts_) return true;
  std::lock_guard guard(counts_->mutex);
  if (place_->given_back) return false;
  if (place_->silent_socket >= 0) {
    place_->silent_socket = -1;
    auto found = counts_->by_uid.find(uid_);
    if (found != counts_->by_uid.end()) found->second.silent.erase(place_->id);
  }
  return true;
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
  return found == counts_->by_uid.end() ? 0 : found->second.count;
}

std::uint64_t UserLimit::limit_for_locked(std::uint64_t own) const {
  // While every served place is taken, the user gets no more than it holds.
  if (counts_->served >= max_served_) return std::min(own, limit_locked(own));
  return limit_locked(own);
}

bool UserLimit::short_of_total_locked(std::uint64_t own) const {
  // Only a full total refuses for want of room; below it, the user is at
  // its own share, and another's slot given back would not admit it.
  if (counts_->total < max_total_ || counts_->served >= max_served_) return false;
  // What it may hold with one place more free (in effect: nothing held).
  return own < limit_locked(own, 1);
}

bool UserLimit::admissible_locked(std::uint64_t own) const {
  return own < limit_locked(own) && counts_->served < max_served_;
}

std::optional<uid_t> UserLimit::end_silent_locked(std::uint64_t own) {
  // Room is made only where one place given back by another user would
  // admit this one (below its configured limit and its share of the total
  // with that place free, and a served place free then).
  if (own >= limit_locked(own, 1) || counts_->served > max_served_) return std::nullopt;
  uid_t most = 0;
  std::uint64_t most_count = 0;
  for (const auto& [uid, user] : counts_->by_uid)
    if (!user.silent.empty() && user.count > most_count) {
      most = uid;
      most_count = user.count;
    }
  // The user that holds most keeps at least as many as this one gets.
  if (most_count <= own + 1) return std::nullopt;
  Place& oldest = *counts_->by_uid[most].silent.begin()->second;
  // The session still owns the socket: it takes its place off the silent
  // ones under this lock before it goes on, so the number is its own.
  (void)::shutdown(oldest.silent_socket, SHUT_RDWR);
  oldest.silent_socket = -1;
  give_back_locked(*counts_, most, oldest);
  return most;
}

std::expected<UserLimit::Slot, UserLimit::Refusal> UserLimit::admit(uid_t uid, int socket,
                                                                    std::optional<Ended>* ended) {
  if (uid == 0) return Slot(nullptr, nullptr, uid);
  auto place = std::make_unique<Place>();
  std::lock_guard guard(counts_->mutex);
  const std::uint64_t own = own_locked(uid);
  // A connection ended in its favour is another user's: what `uid` holds
  // stays as it is.
  if (!admissible_locked(own) && socket >= 0)
    if (auto from = end_silent_locked(own); from && ended) *ended = Ended{*from, uid};
  if (!admissible_locked(own)) return std::unexpected(Refusal{limit_for_locked(own), short_of_total_locked(own)});
  User& user = counts_->by_uid[uid];
  place->id = counts_->next_id++;
  if (socket >= 0) {
    try {
      user.silent.emplace(place->id, place.get());
    } catch (...) {
      // Nothing counted yet.
      if (user.count == 0) counts_->by_uid.erase(uid);
      throw;
    }
    place->silent_socket = socket;
  }
  ++user.count;
  ++counts_->total;
  ++counts_->served;
  return Slot(counts_, std::move(place), uid);
}

std::uint64_t UserLimit::limit_for(uid_t uid) const {
  if (uid == 0) return kNoTotal;
  std::lock_guard guard(counts_->mutex);
  return limit_for_locked(own_locked(uid));
}

bool UserLimit::short_of_total(uid_t uid) const {
  if (uid == 0) return false;
  std::lock_guard guard(counts_->mutex);
  return short_of_total_locked(own_locked(uid));
}

std::uint64_t UserLimit::count(uid_t uid) const {
  std::lock_guard guard(counts_->mutex);
  return own_locked(uid);
}

}  // namespace velmora::connection
