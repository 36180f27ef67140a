// Cache::adopt and holds_copy: copies that the daemon prepared itself go
// into the index sealed, in place of the key's old copy, and make room only
// by evicting copies that were not prepared so.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "cache/cache.hpp"

namespace velmora::cache {
namespace {

constexpr ModTime kTime{1700000000, 5};
Key key(std::uint64_t n) { return {9, n}; }

std::chrono::nanoseconds fake_now{0};
std::chrono::nanoseconds fake_clock() { return fake_now; }

// A sealed copy of `length` bytes outside the index, as the preparation
// makes one.
SharedBinary sealed(std::uint64_t length) {
  auto binary = CachedBinary::create(kTime);
  EXPECT_TRUE(binary);
  auto writer = (*binary)->write();
  EXPECT_EQ(::ftruncate(writer->file_descriptor().value(), static_cast<off_t>(length)), 0);
  EXPECT_TRUE(writer->finalize(0));
  return *binary;
}

// A copy of key n filled by a root client, as the session does it.
SharedBinary filled(Cache& cache, std::uint64_t n, std::uint64_t length) {
  auto entry = cache.get(key(n), kTime).value();
  {
    auto writer = entry->write();
    EXPECT_EQ(::ftruncate(writer->file_descriptor().value(), static_cast<off_t>(length)), 0);
    EXPECT_TRUE(writer->finalize(0));
  }
  EXPECT_TRUE(cache.finished(key(n), entry));
  return entry;
}

TEST(CacheAdopt, ReplacesTheKeysCopyWhoseHoldersKeepIt) {
  Cache cache(Config{});
  SharedBinary old = filled(cache, 1, 100);
  SharedBinary fresh = sealed(300);
  ASSERT_TRUE(cache.adopt(key(1), fresh));
  EXPECT_EQ(cache.find(key(1), kTime), fresh);
  EXPECT_EQ(cache.total_size(), 300u) << "the old copy's size is taken back";
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(old->read()->size().value(), 100u) << "a holder of the old copy keeps it";
  EXPECT_EQ(cache.figures().fills, 2u);
  EXPECT_TRUE(cache.holds_copy(key(1), kTime));
  EXPECT_FALSE(cache.holds_copy(key(1), ModTime{1, 1})) << "another version of the file";
  EXPECT_FALSE(cache.holds_copy(key(2), kTime));
}

TEST(CacheAdopt, RefusesAnUnsealedCopyAndChangesNothing) {
  Cache cache(Config{});
  auto unsealed = CachedBinary::create(kTime).value();
  auto adopted = cache.adopt(key(1), unsealed);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "Binary is not finalized");
  EXPECT_EQ(cache.len(), 0u);
}

TEST(CacheAdopt, MakesRoomOnlyByEvictingCopiesThatWereNotAdopted) {
  struct Case {
    const char* name;
    Config config;
    std::uint64_t size;      // of the copy adopted last, for key 9
    bool adopted;
    std::vector<Key> left;   // the index afterwards, most recent first
  } cases[] = {
      {"count: the least recent filled copy goes", Config{.max_cache_entries = 3}, 10, true,
       {key(9), key(4), key(3)}},
      {"size: filled copies go from the back until it fits", Config{.max_cache_size = 1}, 824, true,
       {key(9), key(3), key(1)}},
      {"size: one filled copy is enough", Config{.max_cache_size = 1}, 724, true,
       {key(9), key(4), key(3), key(1)}},
      {"size: the adopted copies would have to go", Config{.max_cache_size = 1}, 1000, false,
       {key(4), key(3), key(2), key(1)}},
      {"larger than the whole limit", Config{.max_cache_size = 1}, 2000, false,
       {key(4), key(3), key(2), key(1)}},
      {"no room for any entry", Config{.max_cache_entries = 0}, 10, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(c.config);
    // Keys 1 and 3 adopted (100 bytes each), 2 and 4 filled by root (100
    // each), 1 the least recently used. (With a count limit of 3 the
    // session's own lookup of key 4 evicts key 1, as it would any entry.)
    std::vector<SharedBinary> held;
    if (c.config.max_cache_entries != std::size_t{0}) {
      for (std::uint64_t n : {1, 2, 3, 4}) {
        if (n % 2 == 1) {
          held.push_back(sealed(100));
          ASSERT_TRUE(cache.adopt(key(n), held.back()));
        } else {
          held.push_back(filled(cache, n, 100));
        }
      }
    }
    const std::uint64_t before = cache.total_size();
    auto adopted = cache.adopt(key(9), sealed(c.size));
    EXPECT_EQ(adopted.has_value(), c.adopted) << (adopted ? "" : adopted.error().message());
    if (!adopted) {
      EXPECT_EQ(adopted.error().message(), "No room for the copy");
      EXPECT_EQ(cache.total_size(), before);
    }
    EXPECT_EQ(cache.lru_keys(), c.left);
  }
}

TEST(CacheAdopt, AnAdoptedCopyAgesFromItsAdoptionAndAFreshFillMakesItAnOrdinaryEntry) {
  fake_now = std::chrono::seconds(100);
  Cache cache(Config{.max_cache_entries = 2, .max_copy_age = 10}, &CachedBinary::create, &fake_clock);
  ASSERT_TRUE(cache.adopt(key(1), sealed(10)));
  fake_now += std::chrono::seconds(11);
  EXPECT_FALSE(cache.holds_copy(key(1), kTime)) << "expired";
  // The lookup after expiry replaces it with an entry for root to fill,
  // which another adoption may then evict like any filled copy.
  SharedBinary refilled = filled(cache, 1, 10);
  ASSERT_TRUE(cache.adopt(key(2), sealed(10)));
  ASSERT_TRUE(cache.adopt(key(3), sealed(10)));
  EXPECT_EQ(cache.lru_keys(), (std::vector<Key>{key(3), key(2)}));
}

TEST(CacheAdopt, ACopyBeingRenewedIsServedPastItsAgeUntilTheRenewalEnds) {
  fake_now = std::chrono::seconds(100);
  Cache cache(Config{.max_copy_age = 10}, &CachedBinary::create, &fake_clock);
  SharedBinary first = sealed(10);
  ASSERT_TRUE(cache.adopt(key(1), first));
  cache.hold_while_renewed(key(1));
  fake_now += std::chrono::seconds(11);
  EXPECT_EQ(cache.find(key(1), kTime), first) << "its renewal is on its way";
  cache.renewal_ended(key(1));
  EXPECT_EQ(cache.find(key(1), kTime), nullptr) << "the renewal ended without a copy: it expired";

  // The renewal's own copy replaces the held one and ages from its
  // adoption, held no more: past its age it expires, renewal_ended or not.
  ASSERT_TRUE(cache.adopt(key(1), sealed(10)));
  cache.hold_while_renewed(key(1));
  fake_now += std::chrono::seconds(11);
  SharedBinary renewed = sealed(10);
  ASSERT_TRUE(cache.adopt(key(1), renewed));
  EXPECT_EQ(cache.find(key(1), kTime), renewed);
  fake_now += std::chrono::seconds(11);
  EXPECT_EQ(cache.find(key(1), kTime), nullptr) << "the hold ended with the copy it held";

  // A copy that root filled is never held on to.
  SharedBinary filled_by_root = filled(cache, 2, 10);
  cache.hold_while_renewed(key(2));
  fake_now += std::chrono::seconds(11);
  EXPECT_EQ(cache.find(key(2), kTime), nullptr);
}

}  // namespace
}  // namespace velmora::cache
