#include "support/failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmora::test {
namespace {

constinit thread_local bool watched = false;
// Allocations left before the failure; 0: none armed.
std::atomic<long> countdown{0};
std::atomic<bool> thrown{false};

bool fail_now() {
  if (!watched || countdown.load(std::memory_order_relaxed) <= 0) return false;
  // After arm(3) the calls find 3, 2 and 1 here; the one that finds 1 fails, so a single
  // allocation throws even when watched threads race.
  if (countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
  thrown.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

void AllocationFailure::watch_this_thread() { watched = true; }

void AllocationFailure::arm(long n) {
  thrown.store(false);
  countdown.store(n);
}

bool AllocationFailure::disarm() {
  countdown.store(0);
  return thrown.load();
}

bool AllocationFailure::fired() { return thrown.load(); }

}  // namespace velmora::test

void* operator new(std::size_t size) {
  if (velmora::test::fail_now()) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory, so one byte is asked for.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

// The nothrow form (std::stable_sort's temporary buffer asks for it) takes
// its block from the same malloc, so that the delete above frees what it
// was given: under AddressSanitizer the runtime's own nothrow form would
// allocate with new's kind and the free above would not match it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (velmora::test::fail_now()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
