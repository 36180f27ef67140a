// Cache: lookup and replacement by modification time, the order of use,
// eviction by count and by size with its log line, size accounting, and
// operations that never wait for an entry that a session is filling.
#include "cache/cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "log.hpp"
#include "support/descriptor_limit.hpp"
#include "support/failing_allocator.hpp"

namespace velmora::cache {
namespace {

constexpr ModTime kTime{1700000000, 5};
constexpr ModTime kChanged{1700000000, 6};
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

Key key(std::uint64_t n) { return {7, n}; }

template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "<no error>" : result.error().message();
}

// A lookup that must succeed.
SharedBinary get(Cache& cache, std::uint64_t n, ModTime modified = kTime) {
  auto entry = cache.get(key(n), modified);
  if (!entry) {
    ADD_FAILURE() << "get " << n << ": " << entry.error().message();
    return nullptr;
  }
  return *entry;
}

// What a root client and its session do: give the memory file `length`
// bytes through the lent descriptor, then seal it.
void fill_and_finalize(const SharedBinary& entry, std::uint64_t length) {
  ASSERT_TRUE(entry);
  auto writer = entry->write();
  int fd = writer->file_descriptor().value();
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  auto done = writer->finalize(0);
  ASSERT_TRUE(done) << done.error().message();
}

// Makes finalize fail: a writable shared mapping makes the kernel refuse
// the seals, and the entry becomes Invalid.
void make_invalid(const SharedBinary& entry) {
  ASSERT_TRUE(entry);
  auto writer = entry->write();
  int fd = writer->file_descriptor().value();
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  EXPECT_EQ(error_of(writer->finalize(0)), "F_ADD_SEALS error");
  ::munmap(mapping, 4096);
}

// A writer unwound by a fault poisons the entry's lock for good.
void poison(const SharedBinary& entry) {
  try {
    auto writer = entry->write();
    throw Fault("fault while filling");
  } catch (const Fault&) {
  }
  ASSERT_TRUE(entry->is_poisoned());
}

std::vector<Key> keys(std::initializer_list<std::uint64_t> numbers) {
  std::vector<Key> out;
  for (auto n : numbers) out.push_back(key(n));
  return out;
}

// Every indexed key stands in the order of use exactly once.
void expect_order_matches_index(const Cache& cache) {
  auto order = cache.lru_keys();
  std::set<std::pair<std::uint64_t, std::uint64_t>> unique;
  for (const auto& k : order) unique.insert({k.dev, k.ino});
  EXPECT_EQ(unique.size(), order.size()) << "a key stands twice in the order";
  EXPECT_EQ(order.size(), cache.len());
}

// Runs `op` on another thread while this one holds `entry`'s lock for
// writing, as a session does while its client fills the file. A cache
// operation that waited for the lock would never finish; the bound only turns
// that hang into a failure.
bool finishes_while_held_for_writing(const SharedBinary& entry, std::function<void()> op) {
  std::future<void> done;
  bool finished = false;
  {
    auto writer = entry->write();
    done = std::async(std::launch::async, std::move(op));
    finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  done.get();
  return finished;
}

// Sends the log to a pipe at debug level and gives back the lines written.
class LogCapture {
 public:
  LogCapture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = Fd(fds[0]);
    write_end_ = Fd(fds[1]);
    log::install(log::Filter::parse("debug"), write_end_.get());
  }
  ~LogCapture() { log::install(log::Filter::parse("warn"), 2); }

  std::vector<std::string> lines() {
    log::flush();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }

 private:
  Fd read_end_;
  Fd write_end_;
};

std::string eviction_line(std::uint64_t n) {
  return "[DEBUG Velmora::cache] Removing LRU cache entry: " + to_string(key(n));
}

TEST(Cache, WithoutLimitsNothingIsEvicted) {
  LogCapture log;
  Cache cache(Config{});
  std::vector<SharedBinary> held;
  for (std::uint64_t n = 0; n < 300; ++n) {
    held.push_back(get(cache, n));
    if (n % 3 == 0) {
      fill_and_finalize(held.back(), 1 << 20);
      ASSERT_TRUE(cache.finished(key(n), held.back()));
    }
  }
  for (std::uint64_t n = 0; n < 300; ++n) EXPECT_EQ(get(cache, n), held[n]);
  EXPECT_EQ(cache.len(), 300u);
  EXPECT_EQ(cache.total_size(), 100u << 20);
  expect_order_matches_index(cache);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Cache, HitWithUnchangedTimeReturnsTheSameEntryAndMovesItToTheFront) {
  Cache cache(Config{});
  auto first = get(cache, 1);
  get(cache, 2);
  get(cache, 3);
  EXPECT_EQ(cache.lru_keys(), keys({3, 2, 1}));
  EXPECT_EQ(get(cache, 1), first);
  EXPECT_EQ(cache.lru_keys(), keys({1, 3, 2}));
  EXPECT_EQ(get(cache, 2), get(cache, 2));
  EXPECT_EQ(cache.lru_keys(), keys({2, 1, 3}));
  EXPECT_EQ(cache.len(), 3u);
}

TEST(Cache, CountLimitEvictsTheLeastRecentlyUsedWithALogLine) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> gets;
    std::vector<std::uint64_t> evicted;
    std::vector<Key> order;
  };
  static const Case kCases[] = {
      {"a third key evicts the oldest", {1, 2, 3}, {1}, keys({3, 2})},
      {"a hit saves a key from eviction", {1, 2, 1, 3}, {2}, keys({3, 1})},
      {"hits keep reordering", {1, 2, 1, 2, 1, 3, 4}, {2, 1}, keys({4, 3})},
      {"an evicted key comes back new", {1, 2, 3, 1}, {1, 2}, keys({1, 3})},
      {"hits alone never evict", {1, 2, 2, 1, 2, 1}, {}, keys({1, 2})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 2});
    for (auto n : c.gets) get(cache, n);
    std::vector<std::string> expected;
    for (auto n : c.evicted) expected.push_back(eviction_line(n));
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(cache.lru_keys(), c.order);
    expect_order_matches_index(cache);
  }
}

TEST(Cache, CountLimitZeroEvictsTheNewEntryAtOnceAndStillReturnsIt) {
  LogCapture log;
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 0});
  auto entry = get(cache, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->unlocked().published_state(), BinaryState::Uninitialized);
  EXPECT_TRUE(entry->read()->file_descriptor());
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.lru_keys().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{eviction_line(1)});

  fill_and_finalize(entry, 100);
  EXPECT_EQ(error_of(cache.finished(key(1), entry)), "Entry no longer in cache");
  EXPECT_EQ(cache.total_size(), 0u);
}

// Keys 1..n are looked up in turn (so key 1 is at the back), then the ones
// with a size are filled and counted in key order.
TEST(Cache, SizeLimitIsInclusiveAndEvictsFromTheBack) {
  constexpr std::int64_t kUnfilled = -1;
  struct Case {
    const char* name;
    std::uint64_t max_kib;
    std::vector<std::int64_t> sizes;  // per key, from key 1
    std::vector<Key> remaining;
    std::uint64_t total;
  };
  static const Case kCases[] = {
      {"exactly the limit stays", 1, {1000, 24}, keys({2, 1}), 1024},
      {"one byte more evicts", 1, {1000, 25}, keys({2}), 25},
      {"evicts until within the limit", 2, {1000, 1000, 1000}, keys({3, 2}), 2000},
      {"one entry above the limit evicts itself", 1, {1025}, keys({}), 0},
      {"limit zero takes the counted entry and spares the unfilled ones",
       0, {kUnfilled, 10, kUnfilled}, keys({3, 1}), 0},
      {"limit zero keeps an empty file", 0, {kUnfilled, 0}, keys({2, 1}), 0},
      {"unfilled entries behind are spared: they hold no bytes", 1, {kUnfilled, 600, kUnfilled, 600},
       keys({4, 3, 1}), 600},
      {"the backmost counted copy goes, not the one in front", 1, {600, kUnfilled, 600, kUnfilled},
       keys({4, 3, 2}), 600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cache cache(Config{.max_cache_size = c.max_kib, .max_cache_entries = std::nullopt});
    std::vector<SharedBinary> entries;
    for (std::uint64_t n = 1; n <= c.sizes.size(); ++n) entries.push_back(get(cache, n));
    EXPECT_EQ(cache.len(), c.sizes.size()) << "looking up never evicts by size";
    for (std::uint64_t n = 1; n <= c.sizes.size(); ++n) {
      if (c.sizes[n - 1] == kUnfilled) continue;
      fill_and_finalize(entries[n - 1], static_cast<std::uint64_t>(c.sizes[n - 1]));
      auto done = cache.finished(key(n), entries[n - 1]);
      EXPECT_TRUE(done) << error_of(done);
    }
    EXPECT_EQ(cache.lru_keys(), c.remaining);
    EXPECT_EQ(cache.total_size(), c.total);
    expect_order_matches_index(cache);
  }
}

TEST(Cache, ChangedTimeReplacesAnEntryThatIsBeingFilled) {
  Cache cache(Config{});
  auto old_entry = get(cache, 1);
  get(cache, 2);
  ASSERT_TRUE(old_entry);
  int old_fd = old_entry->read()->file_descriptor().value();
  {
    // The filling session holds the old entry for writing meanwhile.
    SharedBinary fresh;
    ASSERT_TRUE(finishes_while_held_for_writing(old_entry, [&] { fresh = get(cache, 1, kChanged); }));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old_entry);
    EXPECT_EQ(fresh->unlocked().published_state(), BinaryState::Uninitialized);
    EXPECT_EQ(fresh->read()->modified().value(), kChanged);
    EXPECT_NE(fresh->read()->file_descriptor().value(), old_fd);
    EXPECT_EQ(get(cache, 1, kChanged), fresh);
  }
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.lru_keys(), keys({1, 2}));

  // The old session finishes while the new entry is unfilled, then after.
  fill_and_finalize(old_entry, 700);
  EXPECT_EQ(error_of(cache.finished(key(1), old_entry)), "Binary is not initialized");
  EXPECT_EQ(cache.total_size(), 0u);
  auto fresh = get(cache, 1, kChanged);
  fill_and_finalize(fresh, 500);
  ASSERT_TRUE(cache.finished(key(1), fresh));
  EXPECT_EQ(error_of(cache.finished(key(1), old_entry)), "Entry no longer in cache");
  EXPECT_EQ(cache.total_size(), 500u);
  ASSERT_TRUE(cache.remove(key(1)));
  EXPECT_EQ(cache.total_size(), 0u);
}

TEST(Cache, ChangedTimeReplacesAFinalizedEntryAndUncountsOnlyWhatWasCounted) {
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted" : "finalized, never counted");
    Cache cache(Config{});
    auto other = get(cache, 2);
    fill_and_finalize(other, 300);
    ASSERT_TRUE(cache.finished(key(2), other));
    auto old_entry = get(cache, 1);
    fill_and_finalize(old_entry, 1000);
    if (counted) {
      ASSERT_TRUE(cache.finished(key(1), old_entry));
    }
    EXPECT_EQ(cache.total_size(), counted ? 1300u : 300u);

    auto fresh = get(cache, 1, kChanged);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old_entry);
    EXPECT_EQ(fresh->unlocked().published_state(), BinaryState::Uninitialized);
    EXPECT_EQ(cache.total_size(), 300u);
    EXPECT_EQ(cache.len(), 2u);
    EXPECT_EQ(old_entry->read()->size().value(), 1000u) << "the old session keeps its entry";
  }
}

// Sessions take keys out on their own (refused client, InitFailed); the
// order of use must let them go too, or eviction later meets a key that is
// no longer indexed.
TEST(Cache, RemovedKeysLeaveTheOrderOfUse) {
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 3});
  get(cache, 1);
  ASSERT_TRUE(cache.remove(key(1)));
  EXPECT_TRUE(cache.lru_keys().empty());
  get(cache, 1);
  EXPECT_EQ(cache.lru_keys(), keys({1}));

  // Every odd key is given up by its session; every fourth lookup brings the
  // key given up before back as a new entry.
  for (std::uint64_t n = 2; n < 80; ++n) {
    SCOPED_TRACE(n);
    auto entry = cache.get(key(n), kTime);
    ASSERT_TRUE(entry) << entry.error().message();
    if (n % 2 == 1) {
      ASSERT_TRUE(cache.remove(key(n)));
    }
    if (n % 4 == 0) {
      auto again = cache.get(key(n - 1), kTime);
      ASSERT_TRUE(again) << again.error().message();
    }
    expect_order_matches_index(cache);
    EXPECT_LE(cache.len(), 3u);
  }
  EXPECT_EQ(cache.lru_keys(), keys({78, 75}));
}

TEST(Cache, RemoveTakesBackOnlyACountedSize) {
  Cache cache(Config{});
  auto counted = get(cache, 1);
  auto uncounted = get(cache, 2);
  get(cache, 3);
  fill_and_finalize(counted, 400);
  fill_and_finalize(uncounted, 900);
  ASSERT_TRUE(cache.finished(key(1), counted));
  ASSERT_TRUE(cache.finished(key(1), counted)) << "a second call counts nothing more";
  EXPECT_EQ(cache.total_size(), 400u);

  ASSERT_TRUE(cache.remove(key(2)));
  EXPECT_EQ(cache.total_size(), 400u);
  ASSERT_TRUE(cache.remove(key(3)));
  EXPECT_EQ(cache.total_size(), 400u);
  ASSERT_TRUE(cache.remove(key(1)));
  EXPECT_EQ(cache.total_size(), 0u);
  EXPECT_EQ(error_of(cache.remove(key(1))), "Could not remove key Key { dev: 7, ino: 1 }");
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.lru_keys().empty());
}

// The session's entry was evicted and the key created again; the new entry
// is filled and counted first. The old session must count nothing.
TEST(Cache, EntryRecreatedAfterEvictionIsNotCountedForTheOldSession) {
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 1});
  auto old_entry = get(cache, 1);
  get(cache, 2);  // evicts key 1
  auto fresh = get(cache, 1);  // evicts key 2
  ASSERT_NE(fresh, old_entry);
  fill_and_finalize(fresh, 500);
  ASSERT_TRUE(cache.finished(key(1), fresh));
  fill_and_finalize(old_entry, 700);
  EXPECT_EQ(error_of(cache.finished(key(1), old_entry)), "Entry no longer in cache");
  EXPECT_EQ(cache.total_size(), 500u);
  ASSERT_TRUE(cache.remove(key(1)));
  EXPECT_EQ(cache.total_size(), 0u);
}

TEST(Cache, FinishedFailsWithoutCountingWhenTheEntryIsNotTheCallersOrNotSealed) {
  struct Setup {
    Key key;
    SharedBinary entry;
  };
  struct Case {
    const char* name;
    std::function<Setup(Cache&)> setup;
    const char* error;
  };
  const Case kCases[] = {
      {"key removed",
       [](Cache& cache) {
         auto e = get(cache, 1);
         fill_and_finalize(e, 10);
         (void)cache.remove(key(1));
         return Setup{key(1), e};
       },
       "Entry no longer in cache"},
      {"own entry unfilled",
       [](Cache& cache) { return Setup{key(1), get(cache, 1)}; },
       "Binary is not initialized"},
      {"own entry Invalid",
       [](Cache& cache) {
         auto e = get(cache, 1);
         make_invalid(e);
         return Setup{key(1), e};
       },
       "Binary is invalid"},
      {"own entry poisoned",
       [](Cache& cache) {
         auto e = get(cache, 1);
         fill_and_finalize(e, 10);
         poison(e);
         return Setup{key(1), e};
       },
       "Could not read cache entry"},
      {"replaced, the new entry unfilled",
       [](Cache& cache) {
         auto e = get(cache, 1);
         get(cache, 1, kChanged);
         fill_and_finalize(e, 10);
         return Setup{key(1), e};
       },
       "Binary is not initialized"},
      {"replaced, the new entry finalized",
       [](Cache& cache) {
         auto e = get(cache, 1);
         fill_and_finalize(get(cache, 1, kChanged), 20);
         fill_and_finalize(e, 10);
         return Setup{key(1), e};
       },
       "Entry no longer in cache"},
      {"replaced, the new entry Invalid",
       [](Cache& cache) {
         auto e = get(cache, 1);
         make_invalid(get(cache, 1, kChanged));
         fill_and_finalize(e, 10);
         return Setup{key(1), e};
       },
       "Entry no longer in cache"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cache cache(Config{.max_cache_size = 0, .max_cache_entries = std::nullopt});
    get(cache, 9);
    Setup s = c.setup(cache);
    std::size_t len = cache.len();
    EXPECT_EQ(error_of(cache.finished(s.key, s.entry)), c.error);
    EXPECT_EQ(cache.total_size(), 0u);
    EXPECT_EQ(cache.len(), len) << "a failed count evicts nothing";
  }
}

// An entry that can serve nobody any more (Invalid: its sealing failed;
// poisoned: a writer was unwound by a fault) is replaced by the next lookup
// like an outdated one, whatever the time: a fresh entry takes the key and
// its place at the front, the old one's counted size goes, and a session that
// holds the old one keeps it as it was.
TEST(Cache, DeadEntryIsReplacedLikeAnOutdatedOne) {
  struct Case {
    const char* name;
    std::function<void(const SharedBinary&)> kill;
    bool counted;  // finalized and counted before it died
  };
  const Case kCases[] = {
      {"Invalid", [](const SharedBinary& e) { make_invalid(e); }, false},
      {"poisoned while unfilled", [](const SharedBinary& e) { poison(e); }, false},
      {"poisoned after it was counted", [](const SharedBinary& e) { poison(e); }, true},
  };
  for (const auto& c : kCases) {
    for (ModTime modified : {kTime, kChanged}) {
      SCOPED_TRACE(std::string(c.name) + (modified == kTime ? ", same time" : ", changed time"));
      Cache cache(Config{});
      auto dead = get(cache, 1);
      get(cache, 2);
      if (c.counted) {
        fill_and_finalize(dead, 800);
        ASSERT_TRUE(cache.finished(key(1), dead));
      }
      c.kill(dead);
      const BinaryState dead_state = dead->unlocked().published_state();

      auto fresh = cache.get(key(1), modified);
      ASSERT_TRUE(fresh) << fresh.error().message();
      EXPECT_NE(*fresh, dead);
      EXPECT_FALSE((*fresh)->is_poisoned());
      EXPECT_EQ((*fresh)->unlocked().published_state(), BinaryState::Uninitialized);
      EXPECT_EQ((*fresh)->unlocked().created_modified(), modified);
      EXPECT_EQ(get(cache, 1, modified), *fresh) << "the fresh entry is the key's from now on";
      EXPECT_EQ(cache.lru_keys(), keys({1, 2}));
      EXPECT_EQ(cache.len(), 2u);
      EXPECT_EQ(cache.total_size(), 0u);
      EXPECT_EQ(dead->unlocked().published_state(), dead_state) << "the holder's entry is untouched";

      // The fresh entry is filled and counted like any other.
      fill_and_finalize(*fresh, 300);
      EXPECT_TRUE(cache.finished(key(1), *fresh));
      EXPECT_EQ(cache.total_size(), 300u);
    }
  }
}

// find, the lookup of a client that may not fill: a usable entry comes back
// and moves to the front; anything else yields nothing and changes nothing
// at all, not even with the count limit reached.
TEST(Cache, FindReturnsOnlyUsableEntriesAndOtherwiseChangesNothing) {
  LogCapture log;
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 4});
  auto sealed = get(cache, 1);
  fill_and_finalize(sealed, 300);
  ASSERT_TRUE(cache.finished(key(1), sealed));
  auto unfilled = get(cache, 2);
  make_invalid(get(cache, 3));
  poison(get(cache, 4));
  ASSERT_EQ(cache.lru_keys(), keys({4, 3, 2, 1}));

  struct Case {
    const char* name;
    std::uint64_t n;
    ModTime modified;
    SharedBinary expected;  // null: nothing found
  };
  const Case cases[] = {
      {"finalized", 1, kTime, sealed},
      {"uninitialized", 2, kTime, unfilled},
      {"finalized, but the file changed", 1, kChanged, nullptr},
      {"uninitialized, but the file changed", 2, kChanged, nullptr},
      {"invalid", 3, kTime, nullptr},
      {"poisoned", 4, kTime, nullptr},
      {"not indexed", 5, kTime, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = cache.lru_keys();
    SharedBinary found = cache.find(key(c.n), c.modified);
    EXPECT_EQ(found, c.expected);
    if (found) {
      EXPECT_EQ(cache.lru_keys().front(), key(c.n)) << "a hit is a use";
    } else {
      EXPECT_EQ(cache.lru_keys(), order) << "a miss changes the order of use";
    }
    EXPECT_EQ(cache.len(), 4u);
    EXPECT_EQ(cache.total_size(), 300u);
  }
  EXPECT_TRUE(log.lines().empty()) << "nothing was evicted";
  expect_order_matches_index(cache);
}

// Taking out a poisoned entry (by a session or by eviction) still frees its
// place and its counted size; a session's remove reports the poisoning.
TEST(Cache, RemovingAPoisonedEntryReportsItAndTakesItOut) {
  Cache cache(Config{});
  auto sealed = get(cache, 2);
  fill_and_finalize(sealed, 800);
  ASSERT_TRUE(cache.finished(key(2), sealed));
  get(cache, 1);
  poison(sealed);

  EXPECT_EQ(error_of(cache.remove(key(2))), "Could not read cache entry");
  EXPECT_EQ(cache.total_size(), 0u);
  EXPECT_EQ(cache.lru_keys(), keys({1}));
  expect_order_matches_index(cache);
}

TEST(Cache, EvictionOfAPoisonedEntrySucceeds) {
  LogCapture log;
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 1});
  auto first = get(cache, 1);
  poison(first);
  auto second = cache.get(key(2), kTime);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(cache.lru_keys(), keys({2}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{eviction_line(1)});
}

// While one session fills key 1 (its lock held for writing), every cache
// operation, on that key or any other, finishes without waiting for it.
TEST(Cache, NoOperationWaitsForAnEntryHeldForWriting) {
  struct Case {
    const char* name;
    std::function<void(Cache&, const SharedBinary& held)> op;
  };
  const Case kCases[] = {
      {"get of the held key, same time",
       [](Cache& cache, const SharedBinary& held) { EXPECT_EQ(get(cache, 1), held); }},
      {"get of the held key, changed time",
       [](Cache& cache, const SharedBinary& held) {
         auto fresh = get(cache, 1, kChanged);
         EXPECT_TRUE(fresh && fresh != held);
       }},
      {"get of another key", [](Cache& cache, const SharedBinary&) { EXPECT_TRUE(get(cache, 2)); }},
      {"get of a new key that evicts the held one",
       [](Cache& cache, const SharedBinary&) {
         EXPECT_TRUE(get(cache, 4));
         EXPECT_EQ(cache.lru_keys(), keys({4, 3, 2}));
       }},
      {"remove of the held key",
       [](Cache& cache, const SharedBinary&) { EXPECT_TRUE(cache.remove(key(1))); }},
      {"finished of the held key",
       [](Cache& cache, const SharedBinary& held) {
         EXPECT_EQ(error_of(cache.finished(key(1), held)), "Binary is not initialized");
       }},
      {"finished of other keys, whose size limit spares the held one",
       [](Cache& cache, const SharedBinary&) {
         for (std::uint64_t n : {2, 3}) {
           auto sealed = get(cache, n);
           fill_and_finalize(sealed, 600);
           EXPECT_TRUE(cache.finished(key(n), sealed));
         }
         EXPECT_EQ(cache.lru_keys(), keys({3, 1}));
         EXPECT_EQ(cache.total_size(), 600u);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cache cache(Config{.max_cache_size = 1, .max_cache_entries = 3});
    auto held = get(cache, 1);
    get(cache, 2);
    get(cache, 3);
    ASSERT_TRUE(held);
    EXPECT_TRUE(finishes_while_held_for_writing(held, [&] { c.op(cache, held); }))
        << "the operation waited for the entry's lock";
  }
}

TEST(Cache, HugeLimitsNeitherAllocateNorEvict) {
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::uint64_t max_kib;
  };
  static constexpr Case kCases[] = {
      {"largest values", std::numeric_limits<std::size_t>::max(), kMax64},
      {"one below the largest", std::numeric_limits<std::size_t>::max() - 1, kMax64 - 1},
      {"KiB whose shifted bytes read 0", std::size_t{1} << 62, std::uint64_t{1} << 54},
      {"KiB whose shifted bytes read 1024", std::size_t{1} << 40, (std::uint64_t{1} << 54) + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cache cache(Config{.max_cache_size = c.max_kib, .max_cache_entries = c.max_entries});
    for (std::uint64_t n = 1; n <= 3; ++n) {
      auto entry = get(cache, n);
      fill_and_finalize(entry, std::uint64_t{1} << 40);
      ASSERT_TRUE(cache.finished(key(n), entry));
    }
    EXPECT_EQ(cache.len(), 3u);
    EXPECT_EQ(cache.total_size(), std::uint64_t{3} << 40);
  }
}

TEST(Cache, FailedCreationChangesNothing) {
  Cache cache(Config{.max_cache_size = std::nullopt, .max_cache_entries = 1});
  auto cached = get(cache, 1);
  Result<SharedBinary> fresh_key = fail("not run");
  Result<SharedBinary> changed = fail("not run");
  {
    test::NoNewDescriptors limit;
    fresh_key = cache.get(key(2), kTime);
    changed = cache.get(key(1), kChanged);
  }
  for (const auto* result : {&fresh_key, &changed}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "memfd_create error");
    ASSERT_NE(result->error().cause(), nullptr);
    EXPECT_EQ(result->error().cause()->os_error(), EMFILE);
  }
  EXPECT_EQ(cache.lru_keys(), keys({1}));
  EXPECT_EQ(get(cache, 1), cached) << "neither evicted nor replaced";
}

// Saturating sums: sparse files can be given sizes near 2^63.
TEST(Cache, TotalSizeSaturatesAndStaysExactOnRemoval) {
  Cache cache(Config{});
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    auto entry = get(cache, n);
    fill_and_finalize(entry, kHuge);
    ASSERT_TRUE(cache.finished(key(n), entry));
  }
  EXPECT_EQ(cache.total_size(), kMax64);
  for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(cache.remove(key(n)));
  EXPECT_EQ(cache.total_size(), 0u);
}

// What the index shows of itself.
struct Snapshot {
  std::vector<Key> order;
  std::size_t len;
  std::uint64_t total;
  bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << s.len << " entries, " << s.total << " bytes, order:";
  for (const Key& k : s.order) *os << " " << to_string(k);
}

Snapshot snapshot(const Cache& cache) { return {cache.lru_keys(), cache.len(), cache.total_size()}; }

std::string outcome_of(const Result<void>& result) { return result ? "ok" : result.error().message(); }

// Each operation runs through the cache's mutex, as a session runs it, on a
// cache set up afresh each time, with its n-th allocation failing, for n = 1,
// 2, … until it makes no n-th allocation. Every failure either lets the
// operation complete (only a log line is left out) or makes it fail with
// "Out of memory" and leaves the index, the order and the total size as they
// were; the mutex is never poisoned.
TEST(Cache, AllocationFailureAtAnyStepLeavesTheIndexAsItWas) {
  using Held = std::vector<SharedBinary>;
  struct Case {
    const char* name;
    Config config;
    std::function<void(Cache&, Held&)> setup;  // beyond keys 1, 2, 3, with 3 counted (600 bytes)
    std::function<Result<void>(Cache&, Held&)> op;
    bool allocates;
  };
  // Results carry errors out by moving them: copying a message could allocate.
  auto get_of = [](std::uint64_t n, ModTime modified) {
    return [=](Cache& cache, Held&) -> Result<void> {
      auto entry = cache.get(key(n), modified);
      if (!entry) return std::unexpected(std::move(entry).error());
      return {};
    };
  };
  auto nothing = [](Cache&, Held&) {};
  const Config unlimited{};
  const Case kCases[] = {
      {"get of a new key", unlimited, nothing, get_of(9, kTime), true},
      {"get of a new key that evicts by count", Config{.max_cache_size = std::nullopt, .max_cache_entries = 3},
       nothing, get_of(9, kTime), true},
      {"get of a new key with room for no entry", Config{.max_cache_size = std::nullopt, .max_cache_entries = 0},
       [](Cache& cache, Held&) {
         // Only the setup's last key is left; it goes, and so does the new one.
         EXPECT_EQ(cache.len(), 0u);
       },
       get_of(9, kTime), true},
      {"get of a cached key", unlimited, nothing, get_of(2, kTime), false},
      {"get of a changed key", unlimited, nothing, get_of(3, kChanged), true},
      {"get of an Invalid key", unlimited, [](Cache&, Held& held) { make_invalid(held[1]); },
       get_of(2, kTime), true},
      {"get of a poisoned key", unlimited, [](Cache&, Held& held) { poison(held[2]); },
       get_of(3, kTime), true},
      {"finished, evicting by size", Config{.max_cache_size = 1, .max_cache_entries = std::nullopt},
       [](Cache& cache, Held& held) {
         held.push_back(get(cache, 4));
         fill_and_finalize(held.back(), 700);
       },
       [](Cache& cache, Held& held) { return cache.finished(key(4), held.back()); }, true},
      {"remove", unlimited, nothing, [](Cache& cache, Held&) { return cache.remove(key(2)); }, false},
      {"remove of a poisoned entry", unlimited, [](Cache&, Held& held) { poison(held[1]); },
       [](Cache& cache, Held&) { return cache.remove(key(2)); }, true},
      {"remove_if_same", unlimited, nothing,
       [](Cache& cache, Held& held) { return cache.remove_if_same(key(2), held[1]); }, false},
      {"remove of a missing key", unlimited, nothing,
       [](Cache& cache, Held&) { return cache.remove(key(8)); }, true},
  };

  LogCapture log;  // eviction lines are made, and can fail
  test::AllocationFailure::watch_this_thread();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prepare = [&](Held& held) {
      auto cache = std::make_shared<Mutex<Cache>>(c.config);
      auto guard = cache->lock();
      for (std::uint64_t n = 1; n <= 3; ++n) held.push_back(get(*guard, n));
      if (held[2]) {
        fill_and_finalize(held[2], 600);
        (void)guard->finished(key(3), held[2]);
      }
      c.setup(*guard, held);
      return cache;
    };

    // With nothing failing: what the operation does.
    Held reference_held;
    auto reference = prepare(reference_held);
    const std::string expected = outcome_of(c.op(*reference->lock(), reference_held));
    const Snapshot completed = snapshot(*reference->lock());
    log.lines();

    int failures = 0;
    for (long n = 1; n < 10'000; ++n) {
      Held held;
      auto cache = prepare(held);
      const Snapshot before = snapshot(*cache->lock());
      log.lines();

      Result<void> result;
      test::AllocationFailure::arm(n);
      {
        auto guard = cache->lock();
        result = c.op(*guard, held);
      }
      const bool fired = test::AllocationFailure::disarm();

      SCOPED_TRACE("allocation " + std::to_string(n));
      EXPECT_FALSE(cache->is_poisoned());
      const std::string outcome = outcome_of(result);
      if (fired) ++failures;
      if (fired && outcome == "Out of memory") {
        EXPECT_EQ(snapshot(*cache->lock()), before);
      } else {
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(snapshot(*cache->lock()), completed);
      }
      // The cache is usable afterwards: a new key can be looked up.
      EXPECT_TRUE(cache->lock()->get(key(20), kTime));
      if (!fired || HasFailure()) break;
    }
    if (c.allocates) {
      EXPECT_GT(failures, 0) << "no allocation of the operation ever failed";
    }
  }
}

}  // namespace

void PrintTo(const Key& key, std::ostream* os) { *os << to_string(key); }

}  // namespace velmora::cache

// ---------------------------------------------------------------------------
// Copy rotation and the cache's figures

namespace velmora::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The clock the cache ages copies by, moved by hand.
nanoseconds fake_now{0};
int fake_clock_reads = 0;
nanoseconds fake_clock() {
  ++fake_clock_reads;
  return fake_now;
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = seconds(1000);
    fake_clock_reads = 0;
  }

  static Config with_age(std::uint64_t age, std::optional<std::size_t> entries = std::nullopt) {
    return Config{.max_cache_size = std::nullopt, .max_cache_entries = entries, .max_copy_age = age};
  }

  // A copy of key n, filled and counted now.
  static SharedBinary filled(Cache& cache, std::uint64_t n, std::uint64_t length = 100) {
    auto entry = get(cache, n);
    fill_and_finalize(entry, length);
    EXPECT_TRUE(cache.finished(key(n), entry));
    return entry;
  }
};

TEST_F(Rotation, CopyOlderThanTheAgeIsReplacedOnItsLookupAndItsHoldersKeepIt) {
  Cache cache(with_age(2), &CachedBinary::create, &fake_clock);
  auto old_copy = filled(cache, 1, 300);
  int old_fd = old_copy->read()->file_descriptor().value();

  fake_now += seconds(2);  // exactly the age: not older than it
  EXPECT_EQ(get(cache, 1), old_copy);
  fake_now += nanoseconds(1);
  auto fresh = get(cache, 1);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old_copy);
  EXPECT_EQ(fresh->unlocked().published_state(), BinaryState::Uninitialized);
  EXPECT_EQ(cache.total_size(), 0u) << "the old copy's size is taken back";
  EXPECT_EQ(cache.len(), 1u);
  // The session that holds the old copy still has it, sealed and whole.
  EXPECT_EQ(old_copy->read()->file_descriptor().value(), old_fd);
  EXPECT_EQ(old_copy->read()->size().value(), 300u);
  EXPECT_EQ(error_of(cache.finished(key(1), old_copy)), "Binary is not initialized");

  // The fresh copy ages from its own filling.
  fake_now += seconds(5);
  fill_and_finalize(fresh, 200);
  ASSERT_TRUE(cache.finished(key(1), fresh));
  fake_now += seconds(2);
  EXPECT_EQ(get(cache, 1), fresh);
  EXPECT_EQ(cache.total_size(), 200u);
  EXPECT_EQ(cache.figures(), (CacheFigures{.entries = 1, .bytes = 200, .misses = 2, .fills = 2,
                                           .evictions = 0, .replacements = 1}));
}

TEST_F(Rotation, OnlyCountedCopiesAge) {
  Cache cache(with_age(0), &CachedBinary::create, &fake_clock);
  auto unfilled = get(cache, 1);
  fake_now += seconds(100);
  EXPECT_EQ(get(cache, 1), unfilled) << "an entry being filled never expires";
  fill_and_finalize(unfilled, 10);
  fake_now += seconds(100);
  EXPECT_EQ(get(cache, 1), unfilled) << "finalized but not yet counted: its age has not begun";
  ASSERT_TRUE(cache.finished(key(1), unfilled));
  EXPECT_EQ(get(cache, 1), unfilled) << "age 0: expired only once time has passed";
  fake_now += nanoseconds(1);
  EXPECT_NE(get(cache, 1), unfilled);
}

TEST_F(Rotation, EachLookupEvictsAnExpiredCopyAtTheBack) {
  LogCapture log;
  Cache cache(with_age(10), &CachedBinary::create, &fake_clock);
  std::weak_ptr<RwLock<CachedBinary>> first = filled(cache, 1);
  std::weak_ptr<RwLock<CachedBinary>> second = filled(cache, 2);
  auto unfilled = get(cache, 3);
  ASSERT_EQ(cache.lru_keys(), keys({3, 2, 1}));
  EXPECT_EQ(get(cache, 3), unfilled) << "nothing has expired yet";
  EXPECT_EQ(cache.lru_keys(), keys({3, 2, 1}));

  // Both copies expire; a lookup of another key takes the one at the back,
  // and its memory file goes with the index's last handle.
  fake_now += seconds(11);
  EXPECT_EQ(get(cache, 3), unfilled);
  EXPECT_EQ(cache.lru_keys(), keys({3, 2}));
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(get(cache, 4)->unlocked().published_state(), BinaryState::Uninitialized);
  EXPECT_EQ(cache.lru_keys(), keys({4, 3}));
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(cache.total_size(), 0u);

  // An entry being filled stays at the back whatever its age.
  fake_now += seconds(100);
  get(cache, 4);
  EXPECT_EQ(cache.lru_keys(), keys({4, 3}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[DEBUG Velmora::cache] Removing expired cache entry: " + to_string(key(1)),
                             "[DEBUG Velmora::cache] Removing expired cache entry: " + to_string(key(2))}));
  EXPECT_EQ(cache.figures().evictions, 2u);
  EXPECT_EQ(cache.figures().replacements, 0u);
}

TEST_F(Rotation, AnExpiredCopyThatIsLookedUpIsReplacedNotEvicted) {
  Cache cache(with_age(1), &CachedBinary::create, &fake_clock);
  auto copy = filled(cache, 1);
  fake_now += seconds(2);
  auto fresh = get(cache, 1);
  EXPECT_NE(fresh, copy);
  EXPECT_EQ(cache.lru_keys(), keys({1}));
  EXPECT_EQ(cache.figures().evictions, 0u);
  EXPECT_EQ(cache.figures().replacements, 1u);
}

TEST_F(Rotation, WithoutAnAgeNothingExpiresAndTheClockIsNeverRead) {
  Cache cache(Config{}, &CachedBinary::create, &fake_clock);
  auto first = filled(cache, 1);
  filled(cache, 2);
  fake_now += seconds(1) * 1'000'000'000;
  EXPECT_EQ(get(cache, 2), get(cache, 2));
  get(cache, 3);
  EXPECT_EQ(get(cache, 1), first);
  EXPECT_EQ(cache.len(), 3u);
  EXPECT_EQ(fake_clock_reads, 0);
}

TEST_F(Rotation, AnAgeBeyondTheClockNeverExpires) {
  Cache cache(with_age(std::numeric_limits<std::uint64_t>::max()), &CachedBinary::create, &fake_clock);
  auto copy = filled(cache, 1);
  fake_now = nanoseconds::max() / 2;
  EXPECT_EQ(get(cache, 1), copy);
}

// A reconfigured cache evicts from the back of the order of use, unfilled
// entries included, down to both new limits; an age set now makes the copies
// counted before it age from now, and one taken away stops their ageing.
TEST_F(Rotation, ReconfigureEvictsDownToTheNewLimitsAndStartsTheAgeNow) {
  Cache cache(Config{}, &CachedBinary::create, &fake_clock);
  filled(cache, 1, 1024);
  filled(cache, 2, 1024);
  auto unfilled = get(cache, 3);
  filled(cache, 4, 1024);
  ASSERT_EQ(cache.lru_keys(), keys({4, 3, 2, 1}));

  EXPECT_EQ(cache.reconfigure(Config{.max_cache_size = 1, .max_cache_entries = 3}), 2u);
  EXPECT_EQ(cache.lru_keys(), keys({4, 3})) << "1 by count, then 2 by size";
  EXPECT_EQ(cache.total_size(), 1024u);
  EXPECT_EQ(cache.reconfigure(Config{.max_cache_size = 1, .max_cache_entries = 1}), 1u);
  EXPECT_EQ(cache.lru_keys(), keys({4})) << "the unfilled entry goes like any other";
  EXPECT_EQ(cache.figures().evictions, 3u);

  fake_now += seconds(100);
  EXPECT_EQ(cache.reconfigure(with_age(10)), 0u);
  auto copy = get(cache, 4);
  fake_now += seconds(10);
  EXPECT_EQ(get(cache, 4), copy) << "the age counts from the reconfiguration";
  fake_now += seconds(1);
  EXPECT_NE(get(cache, 4), copy);

  auto again = filled(cache, 5);
  cache.reconfigure(Config{});
  fake_now += seconds(1000);
  EXPECT_EQ(get(cache, 5), again) << "without an age nothing expires";
}

// Misses are lookups without a usable entry; fills are counted copies, each
// once; evictions come from either limit; replacements from a changed file.
TEST(CacheFigures, CountEachOutcomeOnce) {
  Cache cache(Config{.max_cache_size = 1, .max_cache_entries = 2});
  EXPECT_EQ(cache.figures(), CacheFigures{});

  auto one = get(cache, 1);                     // miss
  EXPECT_EQ(get(cache, 1), one);                // hit
  auto changed = get(cache, 1, kChanged);       // miss, replacement
  fill_and_finalize(changed, 600);
  ASSERT_TRUE(cache.finished(key(1), changed));  // fill
  EXPECT_FALSE(cache.finished(key(1), one));
  ASSERT_TRUE(cache.finished(key(1), changed));  // counted once already
  EXPECT_EQ(cache.figures(), (CacheFigures{.entries = 1, .bytes = 600, .misses = 2, .fills = 1,
                                           .evictions = 0, .replacements = 1}));

  get(cache, 2);  // miss
  get(cache, 3);  // miss, evicts key 1 by count
  auto four = get(cache, 4);  // miss, evicts key 2 by count
  fill_and_finalize(four, 1025);
  ASSERT_TRUE(cache.finished(key(4), four));  // fill, evicts itself by size, not the unfilled key 3
  ASSERT_TRUE(get(cache, 5));
  ASSERT_TRUE(cache.remove(key(5)));  // a removal is no eviction
  EXPECT_EQ(cache.figures(), (CacheFigures{.entries = 1, .bytes = 0, .misses = 6, .fills = 2,
                                           .evictions = 3, .replacements = 1}));

  // A dead entry (Invalid, or poisoned) gives way to a fresh one: a miss,
  // but no replacement, since neither the file changed nor the copy expired.
  auto invalid = get(cache, 6);  // miss
  make_invalid(invalid);
  auto poisoned = get(cache, 7);  // miss
  poison(poisoned);
  EXPECT_NE(get(cache, 6), invalid);   // miss
  EXPECT_NE(get(cache, 7), poisoned);  // miss
  EXPECT_EQ(cache.figures(), (CacheFigures{.entries = 2, .bytes = 0, .misses = 10, .fills = 2,
                                           .evictions = 4, .replacements = 1}));
}

}  // namespace
}  // namespace velmora::cache
