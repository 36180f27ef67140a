// Cache: the daemon's one index of prepared copies, with LRU eviction.
//
// Maps each Key to its SharedBinary, keeps keys in order of last use, and
// holds the entry count and the finished copies' total size within the
// Config's limits by evicting from the least recently used end: the count
// limit takes the back entry whatever its state, the size limit the
// backmost counted copy (one still being filled holds no bytes). With a
// max_copy_age, a copy older than that (counted from its count by
// finished(), on a clock that includes suspend) is replaced on its next
// lookup as if its file had changed, and one that has expired at the back of
// the order of use is evicted by any lookup. There is no timer. All calls
// are made with the cache's mutex held (SharedCache) and no entry's lock;
// none of them waits for an entry's lock that a session holds for writing.
//
// No call throws for want of memory: each one either completes or, failing
// with "Out of memory", leaves the index, the order of use and the total
// size exactly as they were, so that the mutex around it is never poisoned
// by an allocation. (A Fault, a broken invariant, still unwinds.)
//
//   auto guard = shared_cache->lock();
//   auto entry = guard->get(key, modified);   // Result<SharedBinary>
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cache/cached_binary.hpp"
#include "cache/key.hpp"
#include "config.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "statistics.hpp"

namespace velmora::cache {

class Cache {
 public:
  // Makes the fresh Uninitialized binary for a new or changed key. The daemon
  // uses CachedBinary::create; a benchmark may supply one without a memory
  // file, so that the index can hold more entries than descriptors exist.
  using BinaryFactory = Result<SharedBinary> (*)(ModTime modified);
  // The time against which copies age; the daemon's is CLOCK_BOOTTIME.
  using Clock = std::chrono::nanoseconds (*)();
  static std::chrono::nanoseconds boot_time();

  // Reserves room for max_cache_entries + 1 entries, at most 4096: a huge
  // limit allocates nothing up front. A max_cache_size whose bytes do not fit
  // in 64 bits means UINT64_MAX bytes; a max_copy_age beyond 64 bits of
  // nanoseconds means copies never expire.
  explicit Cache(Config config, BinaryFactory create_binary = &CachedBinary::create,
                 Clock clock = &Cache::boot_time);

  // The key's entry: the cached one when its recorded time equals
  // `modified` and it has not expired, else a fresh Uninitialized one (which
  // may evict by count). Never an Invalid one, nor one whose lock a faulted
  // writer poisoned: a fresh entry takes the key from them as from an
  // outdated one, and sessions that hold the old one keep it. Then, whatever
  // the outcome, the entry at the back of the order of use goes when it has
  // expired. Fails with "memfd_create error" when no fresh binary can be
  // made; nothing changes then.
  Result<SharedBinary> get(Key key, ModTime modified);

  // The lookup of a client that may not fill: the key's entry when it is
  // indexed with the recorded time `modified`, has not expired and is
  // neither Invalid nor poisoned (Finalized, or Uninitialized and perhaps
  // being filled); it moves to the front of the order of use. Null
  // otherwise, a miss, and then the key's entry stays as it is: none is
  // created, replaced or evicted. Like get, it then evicts the entry at the
  // back of the order of use if that one has expired.
  SharedBinary find(Key key, ModTime modified);

  // get, for a caller whose find of the same key has just found nothing: the
  // miss of that one lookup was counted by find.
  Result<SharedBinary> get_after_miss(Key key, ModTime modified);

  // Takes the key's entry out of the index and the order of use.
  // "Could not remove key Key { … }" when it has none; "Could not read cache
  // entry" when its lock is poisoned, after taking it out all the same.
  Result<void> remove(Key key);

  // remove(key), but only while the key still names `entry`: a session that
  // gives up its own entry never takes out one that has replaced it. When
  // the key names no entry or another, `entry` is out of the index already
  // (evicted, by a reload or by the limits, or replaced while it was being
  // filled), and there is nothing to do: no error.
  Result<void> remove_if_same(Key key, const SharedBinary& entry);

  // Counts `entry`, which the caller finalized for `key`, against the size
  // limit and evicts by size. Counts only while the index still holds that
  // very entry, and only once: "Entry no longer in cache" or "Binary is not
  // initialized" (the key names another entry, still unfilled) otherwise;
  // "Binary is invalid" or "Could not read cache entry" for an entry that is
  // Invalid or poisoned.
  Result<void> finished(Key key, const SharedBinary& entry);

  // Indexes `binary`, a copy that the daemon's own preparation finalized for
  // `key`, as the key's entry in place of whatever it had (sessions that
  // hold the old one keep it, so that a copy being rotated is handed out
  // until this one is in), at the front of the order of use, and counts it.
  // Room is made only by evicting entries that were not adopted, least
  // recently used first: a listed library's copy never pushes out another.
  // "No room for the copy" when that cannot make room within the limits,
  // "Binary is not finalized" for any other binary; nothing changes then.
  Result<void> adopt(Key key, const SharedBinary& binary);

  // Whether the key has a usable Finalized copy with the recorded time
  // `modified` that has not expired; changes nothing, counts nothing.
  bool holds_copy(Key key, ModTime modified) const;

  // While the daemon renews the key's adopted copy, the copy does not expire:
  // requests get it until the renewal's adopt replaces it, or the renewal
  // ends without a copy (renewal_ended), from when it ages as before.
  void hold_while_renewed(Key key) noexcept;
  void renewal_ended(Key key) noexcept;

  // Takes the limits and the copy age of `config` as the constructor does,
  // then evicts from the back of the order of use until the count and the
  // total size are within them: entries being filled count against the
  // entry limit, while the size limit takes only counted copies. Entries
  // within the new limits stay as they are. Copies counted while no age was
  // set begin to age now. The number of entries evicted.
  std::size_t reconfigure(const Config& config) noexcept;

  // The cache's part of the statistics.
  CacheFigures figures() const;

  // For tests and benchmarks.
  std::size_t len() const { return entries_.size(); }
  std::uint64_t total_size() const { return total_size_; }
  std::vector<Key> lru_keys() const;  // front (most recent) first

 private:
  static constexpr std::size_t kMaxReserved = 4096;

  // The limits and the age from `config`, without evicting.
  void set_limits(const Config& config) noexcept;

  struct Slot {
    SharedBinary binary;
    std::list<Key>::iterator position;  // in lru_order_
    // What finished() added to total_size_ for this very binary; subtracted
    // exactly once, when the index lets the binary go.
    std::optional<std::uint64_t> counted_size;
    // When finished() counted it, on clock_.
    std::optional<std::chrono::nanoseconds> finalized_at;
    // Put here by adopt(): a copy the daemon prepared itself.
    bool adopted = false;
    // An adopted copy whose renewal is on its way: it does not expire.
    bool renewing = false;
  };
  using Entries = std::unordered_map<Key, Slot>;

  // get and get_after_miss, which differ only in `count_miss`: whether a
  // miss, if any, is counted. guarded_get adds the eviction of an
  // expired back entry and turns std::bad_alloc into an error.
  Result<SharedBinary> guarded_get(Key key, ModTime modified, bool count_miss);
  Result<SharedBinary> get_or_create(Key key, ModTime modified, bool count_miss);
  // adopt, apart from turning std::bad_alloc into an error.
  Result<void> adopt_counted(Key key, const SharedBinary& binary);
  // finished, apart from turning std::bad_alloc into an error.
  Result<void> count(Key key, const SharedBinary& entry);
  // Takes the key's entry out, if it is `*only` when that is given.
  Result<void> remove_if(Key key, const SharedBinary* only);
  // find without its counting and eviction.
  SharedBinary find_usable(Key key, ModTime modified);
  // Whether a lookup may return the slot's entry for the version `modified`:
  // usable, of that version, and not expired.
  bool current(const Slot& slot, ModTime modified) const;
  // Whether the slot holds a copy older than max_copy_age.
  bool expired(const Slot& slot, std::chrono::nanoseconds now) const noexcept;
  // Evicts the entry at the back of lru_order_ if it has expired and is not
  // `keep`'s.
  void evict_expired_back(Key keep) noexcept;
  // Evicts counted copies, least recently used first, until the total size
  // is within max_cache_size.
  void evict_down_to_size_limit() noexcept;
  // Takes the key at the back of lru_order_ (not empty) out of the index;
  // `why` starts the debug line.
  void evict_one(const char* why = "Removing LRU cache entry: ") noexcept;
  // Takes an indexed entry out of the index as an eviction.
  void evict(Entries::iterator found, const char* why) noexcept;
  // Takes an indexed entry out of the index and the order, uncounting it.
  void take_out(Entries::iterator found) noexcept;
  void uncount(Slot& slot) noexcept;
  // Indexes a new key's entry at the front of the order of use; what
  // allocates comes before the first change.
  Entries::iterator index_new(Key key, SharedBinary binary);
  // Puts `binary` in an indexed slot in place of its entry, uncounted and
  // at the front of the order of use.
  void replace(Slot& slot, SharedBinary binary) noexcept;
  // Counts the slot's copy of `size` bytes as filled, stamped when copies age.
  void count_copy(Slot& slot, std::uint64_t size) noexcept;

  BinaryFactory create_binary_;
  std::optional<std::uint64_t> max_cache_size_;  // KiB
  std::optional<std::uint64_t> size_limit_;      // bytes, saturated at UINT64_MAX
  std::optional<std::size_t> max_cache_entries_;
  std::optional<std::chrono::nanoseconds> max_copy_age_;
  Clock clock_;
  std::list<Key> lru_order_;  // front: most recently used; each indexed key once
  Entries entries_;
  std::uint64_t total_size_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t fills_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t replacements_ = 0;
};

// The handle through which every thread reaches the one Cache.
using SharedCache = std::shared_ptr<Mutex<Cache>>;

}  // namespace velmora::cache
