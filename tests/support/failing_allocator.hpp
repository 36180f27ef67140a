// An operator new that fails on demand, for tests of what code does when an
// allocation throws std::bad_alloc.
//
// The test binary replaces the global operator new (and delete) with
// malloc/free. Only threads that opt in are watched: on them, the n-th
// allocation after arm(n) throws, once.
//
//   test::AllocationFailure::watch_this_thread();
//   test::AllocationFailure::arm(3);
//   auto result = cache.get(key, modified);     // its 3rd allocation throws
//   bool fired = test::AllocationFailure::disarm();
#pragma once

namespace velmora::test {

class AllocationFailure {
 public:
  // Allocations of the calling thread count from now on.
  static void watch_this_thread();
  // The n-th allocation (from 1) of a watched thread from now on throws.
  static void arm(long n);
  // Stops counting; whether the failure was thrown since arm().
  static bool disarm();
  // Whether the armed failure has been thrown already.
  static bool fired();
};

}  // namespace velmora::test
