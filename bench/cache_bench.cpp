// Cost of a Cache::get hit as the index grows: the hash lookup, the move of
// the key to the front of the order of use, and the handle's reference count.
//
// The hit always takes the least recently used key, the one furthest from
// the front, so a move to the front that searched the order would show here
// as a cost growing with the number of entries.
//
// The entries carry no memory file: a hit never touches it, and 100,000
// descriptors are more than a process may usually open.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cache/cache.hpp"

namespace {

using velmora::Config;
using velmora::Fd;
using velmora::Result;
using velmora::RwLock;
using velmora::cache::Cache;
using velmora::cache::CachedBinary;
using velmora::cache::Key;
using velmora::cache::ModTime;
using velmora::cache::SharedBinary;

constexpr ModTime kTime{1700000000, 0};

Result<SharedBinary> binary_without_file(ModTime modified) {
  return std::make_shared<RwLock<CachedBinary>>(Fd(), modified);
}

void fill(Cache& cache, std::uint64_t entries) {
  for (std::uint64_t ino = 0; ino < entries; ++ino)
    if (!cache.get(Key{259, ino}, kTime)) std::abort();
}

// Hits on the back of the order, round and round: keys went in 0, 1, 2, …,
// so the least recently used key is always `next`.
void hit_least_recent(benchmark::State& state, Cache& cache) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  fill(cache, entries);
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto entry = cache.get(Key{259, next}, kTime);
    benchmark::DoNotOptimize(entry);
    if (++next == entries) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheGetHitLeastRecent(benchmark::State& state) {
  Cache cache(Config{}, &binary_without_file);
  hit_least_recent(state, cache);
}
BENCHMARK(BM_CacheGetHitLeastRecent)->Arg(10)->Arg(1000)->Arg(100000);

void BM_CacheGetHitMostRecent(benchmark::State& state) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  Cache cache(Config{}, &binary_without_file);
  fill(cache, entries);
  const Key front{259, entries - 1};
  for (auto _ : state) {
    auto entry = cache.get(front, kTime);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetHitMostRecent)->Arg(10)->Arg(1000)->Arg(100000);

// The same hit with real memory files, where the descriptor limit allows.
void BM_CacheGetHitWithMemoryFiles(benchmark::State& state) {
  Cache cache(Config{});
  hit_least_recent(state, cache);
}
BENCHMARK(BM_CacheGetHitWithMemoryFiles)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
