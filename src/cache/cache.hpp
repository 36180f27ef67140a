// Cache: the daemon's one index of prepared copies, with LRU eviction.
//
// Maps each Key to its SharedBinary, keeps keys in order of last use, and
// holds the entry count and the finished copies' total size within the
// Config's limits by evicting from the least recently used end. All calls
// are made with the cache's mutex held (SharedCache) and no entry's lock;
// none of them waits for an entry's lock that a session holds for writing.
//
//   auto guard = shared_cache->lock();
//   auto entry = guard->get(key, modified);   // Result<SharedBinary>
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "cache/cached_binary.hpp"
#include "cache/key.hpp"
#include "config.hpp"
#include "error.hpp"
#include "lock.hpp"

namespace velmora::cache {

class Cache {
 public:
  explicit Cache(Config config);

  // The key's entry: the cached one when its recorded time equals
  // `modified`, else a fresh Uninitialized one (which may evict by count).
  // Never an Invalid one: "Binary is invalid".
  Result<SharedBinary> get(Key key, ModTime modified);

  // Takes the key's entry out of the index and the order of use.
  // "Could not remove key Key { … }" when it has none.
  Result<void> remove(Key key);

  // remove(key), but only while the key still names `entry`: a session that
  // gives up its own entry never takes out one that has replaced it.
  // "Could not remove key Key { … }" when the key names no entry or another.
  Result<void> remove_if_same(Key key, const SharedBinary& entry);

  // Counts `entry`, which the caller finalized for `key`, against the size
  // limit and evicts by size. Counts only while the index still holds that
  // very entry: "Entry no longer in cache" or "Binary is not initialized"
  // otherwise.
  Result<void> finished(Key key, const SharedBinary& entry);

  // For tests and benchmarks.
  std::size_t len() const { return entries_.size(); }
  std::uint64_t total_size() const { return total_size_; }
  std::vector<Key> lru_keys() const;  // front (most recent) first

 private:
  struct Slot {
    SharedBinary binary;
    std::list<Key>::iterator position;  // in lru_order_
    bool counted = false;               // its size is in total_size_
  };

  Result<void> evict_one();

  std::optional<std::uint64_t> max_cache_size_;
  std::optional<std::size_t> max_cache_entries_;
  std::list<Key> lru_order_;  // front: most recently used
  std::unordered_map<Key, Slot> entries_;
  std::uint64_t total_size_ = 0;
};

inline Result<void> Cache::remove_if_same(Key key, const SharedBinary& entry) {
  auto slot = entries_.find(key);
  if (slot == entries_.end() || slot->second.binary != entry)
    return fail("Could not remove key " + to_string(key));
  return remove(key);
}

// The handle through which every thread reaches the one Cache.
using SharedCache = std::shared_ptr<Mutex<Cache>>;

}  // namespace velmora::cache
