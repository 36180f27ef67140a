#include "cache/cache.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <new>

#include "log.hpp"

namespace velmora::cache {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// KiB to bytes; a limit beyond 64 bits of bytes is no limit in practice.
std::uint64_t kib_to_bytes(std::uint64_t kib) { return kib > (kMax64 >> 10) ? kMax64 : kib << 10; }

// The entry's state as its last writer left it, read without its lock: a
// session may hold that lock for writing while its client fills the file.
BinaryState state_of(const SharedBinary& binary) {
  return binary->unlocked().published_state();
}

// Whether a lookup may return the entry: neither Invalid nor poisoned.
bool usable(const SharedBinary& binary) {
  return !binary->is_poisoned() && state_of(binary) != BinaryState::Invalid;
}

// The error of an operation that ran out of memory. Its text fits the
// string's own buffer, so making it allocates nothing.
std::unexpected<Error> out_of_memory() noexcept { return fail("Out of memory"); }

// `step()`, with std::bad_alloc turned into "Out of memory".
template <typename Step>
Result<void> or_out_of_memory(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// The debug line of an eviction, `why` followed by the key. An eviction is one step of a change that
// must complete once begun, so a line that cannot be made for want of memory
// is left out rather than let the change fail half-way.
void log_eviction(const char* why, const Key& key) noexcept {
  try {
    VELMORA_LOG(log::Level::Debug, "Velmora::cache", why + to_string(key));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::chrono::nanoseconds Cache::boot_time() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Cache::Cache(Config config, BinaryFactory create_binary, Clock clock)
    : create_binary_(create_binary), clock_(clock) {
  set_limits(config);
  // Room for n + 1: the index holds one more entry between an insertion and
  // the eviction that follows it.
  if (max_cache_entries_)
    entries_.reserve(std::min(*max_cache_entries_, kMaxReserved - 1) + 1);
}

void Cache::set_limits(const Config& config) noexcept {
  max_cache_size_ = config.max_cache_size;
  max_cache_entries_ = config.max_cache_entries;
  size_limit_.reset();
  if (max_cache_size_) size_limit_ = kib_to_bytes(*max_cache_size_);
  max_copy_age_.reset();
  if (config.max_copy_age) {
    using std::chrono::nanoseconds;
    constexpr std::uint64_t kLongest = nanoseconds::max().count() / 1'000'000'000;
    if (*config.max_copy_age <= kLongest)
      max_copy_age_ = std::chrono::seconds(static_cast<std::int64_t>(*config.max_copy_age));
  }
}

std::size_t Cache::reconfigure(const Config& config) noexcept {
  const bool had_age = max_copy_age_.has_value();
  set_limits(config);
  // finished() stamps copies only while an age is set; the ones counted
  // before have no stamp and age from now on.
  if (max_copy_age_ && !had_age) {
    const auto now = clock_();
    for (auto& [key, slot] : entries_)
      if (slot.counted_size && !slot.finalized_at) slot.finalized_at = now;
  }
  const std::uint64_t before = evictions_;
  if (max_cache_entries_)
    while (entries_.size() > *max_cache_entries_) evict_one();
  evict_down_to_size_limit();
  return static_cast<std::size_t>(evictions_ - before);
}

Result<SharedBinary> Cache::get(Key key, ModTime modified) { return guarded_get(key, modified, true); }

Result<SharedBinary> Cache::get_after_miss(Key key, ModTime modified) {
  return guarded_get(key, modified, false);
}

Result<SharedBinary> Cache::guarded_get(Key key, ModTime modified, bool count_miss) {
  try {
    Result<SharedBinary> entry = get_or_create(key, modified, count_miss);
    if (max_copy_age_) evict_expired_back(key);
    return entry;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<SharedBinary> Cache::get_or_create(Key key, ModTime modified, bool count_miss) {
  auto found = entries_.find(key);

  // A new key: create, index at the front, then hold the count limit by one
  // eviction at most. With a limit of 0 the new entry itself goes, and the
  // caller still gets it. Everything that allocates (the binary, the node of
  // the order of use, the index's node) comes before the first change, and
  // what follows cannot throw.
  if (found == entries_.end()) {
    if (count_miss) ++misses_;
    SharedBinary binary = VELMORA_TRY(create_binary_(modified));
    index_new(key, binary);
    if (max_cache_entries_ && entries_.size() > *max_cache_entries_) evict_one();
    return binary;
  }

  // The cached entry, while it is usable, its file unchanged and its copy
  // not expired.
  Slot& slot = found->second;
  const bool changed = slot.binary->unlocked().created_modified() != modified;
  const bool aged = !changed && max_copy_age_ && expired(slot, clock_());
  if (usable(slot.binary) && !changed && !aged) {
    lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
    return slot.binary;
  }

  // The file changed, the copy expired, or the entry is of no use any more:
  // Invalid (a sealing failed and its file is gone) or poisoned (a writer was
  // unwound by a fault and its content cannot be trusted). A fresh entry
  // takes the key's slot. Sessions that hold the old one keep it; the index
  // lets it go and takes back its counted size. The count of entries is
  // unchanged.
  if (count_miss) ++misses_;
  SharedBinary fresh = VELMORA_TRY(create_binary_(modified));
  if (changed || aged) ++replacements_;
  replace(slot, std::move(fresh));
  return slot.binary;
}

SharedBinary Cache::find(Key key, ModTime modified) {
  SharedBinary entry = find_usable(key, modified);
  if (!entry) ++misses_;
  if (max_copy_age_) evict_expired_back(key);
  return entry;
}

SharedBinary Cache::find_usable(Key key, ModTime modified) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  Slot& slot = found->second;
  if (!current(slot, modified)) return nullptr;
  lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
  return slot.binary;
}

Result<void> Cache::remove(Key key) { return remove_if(key, nullptr); }

Result<void> Cache::remove_if_same(Key key, const SharedBinary& entry) { return remove_if(key, &entry); }

Result<void> Cache::remove_if(Key key, const SharedBinary* only) {
  try {
    auto found = entries_.find(key);
    if (only && (found == entries_.end() || found->second.binary != *only)) return {};
    if (found == entries_.end()) return fail("Could not remove key " + to_string(key));
    // The answer is made before the entry goes, so that nothing can fail
    // once it has.
    Result<void> outcome;
    if (found->second.binary->is_poisoned()) outcome = fail("Could not read cache entry");
    take_out(found);
    return outcome;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<void> Cache::finished(Key key, const SharedBinary& entry) {
  return or_out_of_memory([&] { return count(key, entry); });
}

Result<void> Cache::count(Key key, const SharedBinary& entry) {
  // 1. The key must still name the very entry that the caller finalized: an
  //    entry that replaced it (the key was evicted and created again, or the
  //    file changed) is not the caller's to count.
  auto found = entries_.find(key);
  if (found == entries_.end()) return fail("Entry no longer in cache");
  Slot& slot = found->second;
  if (slot.binary != entry) {
    if (state_of(slot.binary) == BinaryState::Uninitialized)
      return fail("Binary is not initialized");
    return fail("Entry no longer in cache");
  }

  // 2. Count it once. Its size is final once it is Finalized, and the
  //    snapshot gives it without the lock.
  if (slot.binary->is_poisoned()) return fail("Could not read cache entry");
  switch (state_of(slot.binary)) {
    case BinaryState::Uninitialized:
      return fail("Binary is not initialized");
    case BinaryState::Invalid:
      return fail("Binary is invalid");
    case BinaryState::Finalized:
      break;
  }
  if (!slot.counted_size) count_copy(slot, slot.binary->unlocked().published_size());

  // 3. Evict down to the byte limit, the copy just counted included.
  //    Nothing from step 2 on can throw.
  evict_down_to_size_limit();
  return {};
}

Result<void> Cache::adopt(Key key, const SharedBinary& binary) {
  return or_out_of_memory([&] { return adopt_counted(key, binary); });
}

Result<void> Cache::adopt_counted(Key key, const SharedBinary& binary) {
  if (binary->is_poisoned() || state_of(binary) != BinaryState::Finalized) return fail("Binary is not finalized");
  const std::uint64_t size = binary->unlocked().published_size();

  // 1. What the index would hold with the copy in: the key's old entry goes,
  //    then entries that were not adopted, from the back, until both limits
  //    hold. Nothing changes until the victims are known to suffice.
  auto found = entries_.find(key);
  std::uint64_t total = total_size_;
  std::size_t count = entries_.size();
  if (found != entries_.end()) {
    total -= found->second.counted_size.value_or(0);
    --count;
  }
  const auto fits = [&] {
    return (!max_cache_entries_ || count + 1 <= *max_cache_entries_) &&
           (!size_limit_ || (size <= *size_limit_ && total <= *size_limit_ - size));
  };
  std::vector<Key> victims;
  for (auto k = lru_order_.rbegin(); k != lru_order_.rend() && !fits(); ++k) {
    if (*k == key) continue;
    const Slot& other = entries_.find(*k)->second;
    if (other.adopted) continue;
    // An entry that holds no bytes frees only its place in the count.
    if (!other.counted_size && max_cache_entries_ && count + 1 <= *max_cache_entries_) continue;
    victims.push_back(*k);
    total -= other.counted_size.value_or(0);
    --count;
  }
  if (!fits()) return fail("No room for the copy");

  // 2. The key's slot, made first where it is new: everything that
  //    allocates comes before the first change.
  if (found == entries_.end())
    found = index_new(key, binary);
  else
    replace(found->second, binary);
  for (const Key& victim : victims) evict(entries_.find(victim), "Removing LRU cache entry: ");

  // 3. Counted as a filled copy.
  count_copy(found->second, size);
  found->second.adopted = true;
  return {};
}

bool Cache::holds_copy(Key key, ModTime modified) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  return current(found->second, modified) && state_of(found->second.binary) == BinaryState::Finalized;
}

CacheFigures Cache::figures() const {
  return CacheFigures{.entries = entries_.size(),
                      .bytes = total_size_,
                      .misses = misses_,
                      .fills = fills_,
                      .evictions = evictions_,
                      .replacements = replacements_};
}

std::vector<Key> Cache::lru_keys() const { return {lru_order_.begin(), lru_order_.end()}; }

void Cache::hold_while_renewed(Key key) noexcept {
  if (auto found = entries_.find(key); found != entries_.end() && found->second.adopted) found->second.renewing = true;
}

void Cache::renewal_ended(Key key) noexcept {
  if (auto found = entries_.find(key); found != entries_.end()) found->second.renewing = false;
}

bool Cache::current(const Slot& slot, ModTime modified) const {
  return usable(slot.binary) && slot.binary->unlocked().created_modified() == modified &&
         !(max_copy_age_ && expired(slot, clock_()));
}

bool Cache::expired(const Slot& slot, std::chrono::nanoseconds now) const noexcept {
  return max_copy_age_ && slot.finalized_at && !slot.renewing && now - *slot.finalized_at > *max_copy_age_;
}

void Cache::evict_expired_back(Key keep) noexcept {
  if (lru_order_.empty() || lru_order_.back() == keep) return;
  // Every key in the order of use is indexed.
  if (expired(entries_.find(lru_order_.back())->second, clock_()))
    evict_one("Removing expired cache entry: ");
}

void Cache::evict_down_to_size_limit() noexcept {
  if (!size_limit_) return;
  // Counted copies only, from the back, until the total is within the limit
  // (inclusive): an entry that is not counted (unfilled, being filled, or
  // given up) holds no bytes, so evicting it would free nothing.
  while (total_size_ > *size_limit_) {
    auto victim = std::find_if(lru_order_.rbegin(), lru_order_.rend(),
                               [&](const Key& k) { return entries_.find(k)->second.counted_size.has_value(); });
    // The total is the sum of the counted sizes, so there is always one.
    if (victim == lru_order_.rend()) return;
    evict(entries_.find(*victim), "Removing LRU cache entry: ");
  }
}

void Cache::evict_one(const char* why) noexcept {
  // Every indexed key is in the order of use.
  evict(entries_.find(lru_order_.back()), why);
}

void Cache::evict(Entries::iterator found, const char* why) noexcept {
  log_eviction(why, found->first);
  ++evictions_;
  // Eviction of a poisoned entry is still an eviction: it is gone, which is
  // all the caller needs.
  take_out(found);
}

void Cache::take_out(Entries::iterator found) noexcept {
  Slot& slot = found->second;
  uncount(slot);
  lru_order_.erase(slot.position);
  // The memory file closes once no session holds the entry any more.
  entries_.erase(found);
}

Cache::Entries::iterator Cache::index_new(Key key, SharedBinary binary) {
  std::list<Key> position{key};
  auto [slot, inserted] =
      entries_.try_emplace(key, Slot{std::move(binary), position.begin(), std::nullopt, std::nullopt});
  VELMORA_CHECK(inserted, "new key already indexed");
  lru_order_.splice(lru_order_.begin(), position);
  return slot;
}

void Cache::replace(Slot& slot, SharedBinary binary) noexcept {
  uncount(slot);
  slot.finalized_at.reset();
  slot.adopted = false;
  slot.renewing = false;
  slot.binary = std::move(binary);
  lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
}

void Cache::count_copy(Slot& slot, std::uint64_t size) noexcept {
  // A client can give a sparse file a size near 2^63, so the sum saturates
  // rather than wraps; the slot keeps what was really added.
  const std::uint64_t added = std::min(size, kMax64 - total_size_);
  slot.counted_size = added;
  total_size_ += added;
  ++fills_;
  if (max_copy_age_) slot.finalized_at = clock_();
}

void Cache::uncount(Slot& slot) noexcept {
  if (!slot.counted_size) return;
  // What was added is taken back: the sum never goes below a counted part.
  total_size_ -= *slot.counted_size;
  slot.counted_size.reset();
}

}  // namespace velmora::cache
