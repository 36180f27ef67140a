#include "cache/cache.hpp"

#include <algorithm>
#include <limits>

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

}  // namespace

Cache::Cache(Config config, BinaryFactory create_binary)
    : create_binary_(create_binary),
      max_cache_size_(config.max_cache_size),
      max_cache_entries_(config.max_cache_entries) {
  if (max_cache_size_) size_limit_ = kib_to_bytes(*max_cache_size_);
  // Room for n + 1: the index holds one more entry between an insertion and
  // the eviction that follows it.
  if (max_cache_entries_)
    entries_.reserve(std::min(*max_cache_entries_, kMaxReserved - 1) + 1);
}

Result<SharedBinary> Cache::get(Key key, ModTime modified) {
  auto found = entries_.find(key);

  // A new key: create, index at the front, then hold the count limit by one
  // eviction at most. With a limit of 0 the new entry itself goes, and the
  // caller still gets it.
  if (found == entries_.end()) {
    SharedBinary binary = VELMORA_TRY(create_binary_(modified));
    auto [slot, inserted] = entries_.try_emplace(key, Slot{binary, {}, std::nullopt});
    VELMORA_CHECK(inserted, "new key already indexed");
    lru_order_.push_front(key);
    slot->second.position = lru_order_.begin();
    if (max_cache_entries_ && entries_.size() > *max_cache_entries_) evict_one();
    return binary;
  }

  Slot& slot = found->second;
  // An entry whose writer was unwound by a fault cannot be trusted; it is
  // reported, and left, like an Invalid one.
  if (slot.binary->is_poisoned()) return fail("Could not read cache entry");
  // An Invalid binary has lost its file; it stays (and keeps its place)
  // until it is removed or evicted.
  if (state_of(slot.binary) == BinaryState::Invalid) return fail("Binary is invalid");
  if (slot.binary->unlocked().created_modified() == modified) {
    lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
    return slot.binary;
  }

  // The file changed: a fresh entry takes the
  // key's slot. Sessions that hold the old one keep it; the index lets it go
  // and takes back its counted size. The count of entries is unchanged.
  SharedBinary fresh = VELMORA_TRY(create_binary_(modified));
  uncount(slot);
  slot.binary = fresh;
  lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
  return fresh;
}

SharedBinary Cache::find(Key key, ModTime modified) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  Slot& slot = found->second;
  if (slot.binary->is_poisoned() || state_of(slot.binary) == BinaryState::Invalid ||
      slot.binary->unlocked().created_modified() != modified)
    return nullptr;
  lru_order_.splice(lru_order_.begin(), lru_order_, slot.position);
  return slot.binary;
}

Result<void> Cache::remove(Key key) { return remove_if(key, nullptr); }

Result<void> Cache::remove_if_same(Key key, const SharedBinary& entry) { return remove_if(key, &entry); }

Result<void> Cache::remove_if(Key key, const SharedBinary* only) {
  auto found = entries_.find(key);
  if (found == entries_.end() || (only && found->second.binary != *only))
    return fail("Could not remove key " + to_string(key));
  if (take_out(found)) return fail("Could not read cache entry");
  return {};
}

Result<void> Cache::finished(Key key, const SharedBinary& entry) {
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
  if (!slot.counted_size) {
    // A client can give a sparse file a size near 2^63, so the sum saturates
    // rather than wraps; the slot keeps what was really added.
    std::uint64_t size = slot.binary->unlocked().published_size();
    std::uint64_t added = std::min(size, kMax64 - total_size_);
    slot.counted_size = added;
    total_size_ += added;
  }

  // 3. Evict from the back, the entry just counted and unfilled ones
  //    included, until the total is within the limit (inclusive).
  if (size_limit_) {
    while (total_size_ > *size_limit_ && !lru_order_.empty()) evict_one();
  }
  return {};
}

std::vector<Key> Cache::lru_keys() const { return {lru_order_.begin(), lru_order_.end()}; }

void Cache::evict_one() {
  VELMORA_CHECK(!lru_order_.empty(), "eviction from an empty cache");
  Key key = lru_order_.back();
  VELMORA_LOG(log::Level::Debug, "Velmora::cache", "Removing LRU cache entry: " + to_string(key));
  auto found = entries_.find(key);
  VELMORA_CHECK(found != entries_.end(), "key in the order of use but not indexed");
  // Eviction of a poisoned entry is still an eviction: it is gone, which is
  // all the caller needs.
  (void)take_out(found);
}

bool Cache::take_out(Entries::iterator found) {
  Slot& slot = found->second;
  bool poisoned = slot.binary->is_poisoned();
  uncount(slot);
  lru_order_.erase(slot.position);
  // The memory file closes once no session holds the entry any more.
  entries_.erase(found);
  return poisoned;
}

void Cache::uncount(Slot& slot) {
  if (!slot.counted_size) return;
  VELMORA_CHECK(total_size_ >= *slot.counted_size, "total size below a counted entry");
  total_size_ -= *slot.counted_size;
  slot.counted_size.reset();
}

}  // namespace velmora::cache
