// Poisoning locks: a fault unwinding an exclusive holder marks the lock for
// good; every later acquirer still gets it and is told.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "error.hpp"
#include "lock.hpp"

namespace velmora {
namespace {

template <typename Throw>
void fault_while_writing(RwLock<int>& lock, Throw thrower) {
  try {
    auto guard = lock.write();
    *guard = 1;
    thrower();
  } catch (...) {
  }
}

// Whatever unwinds a writer, a Fault or any other exception, poisons the
// lock for every later acquirer, blocking or trying.
TEST(RwLock, ExceptionWhileHeldForWritingPoisonsEveryLaterAcquirer) {
  struct Case {
    const char* name;
    void (*thrower)();
  };
  static constexpr Case kCases[] = {
      {"Fault", [] { throw Fault("broken invariant"); }},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }},
      {"not an exception class", [] { throw 7; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RwLock<int> lock(0);
    fault_while_writing(lock, c.thrower);
    EXPECT_TRUE(lock.is_poisoned());
    EXPECT_TRUE(lock.read().poisoned());
    EXPECT_TRUE(lock.write().poisoned());
    auto tried_read = lock.try_read();
    ASSERT_TRUE(tried_read);
    EXPECT_TRUE(tried_read->poisoned());
    EXPECT_EQ(**tried_read, 1);
    tried_read.reset();
    auto tried_write = lock.try_write();
    ASSERT_TRUE(tried_write);
    EXPECT_TRUE(tried_write->poisoned());
  }
}

TEST(RwLock, ReadersAndErrorResultsDoNotPoison) {
  RwLock<int> lock(0);
  try {
    auto guard = lock.read();
    throw Fault("while reading");
  } catch (const Fault&) {
  }
  auto failing = [&]() -> Result<void> {
    auto guard = lock.write();
    return fail("an ordinary error");
  };
  EXPECT_FALSE(failing());
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(RwLock, GuardTakenDuringUnwindingPoisonsOnlyIfItsOwnScopeUnwinds) {
  RwLock<int> lock(0);
  struct Cleanup {
    RwLock<int>* lock;
    ~Cleanup() { auto guard = lock->write(); }  // taken and released while unwinding
  };
  try {
    Cleanup cleanup{&lock};
    throw Fault("elsewhere");
  } catch (const Fault&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
}

// Trying is done from another thread: trying to lock a std::shared_mutex
// that the calling thread holds is undefined.
TEST(RwLock, TryWriteFailsWhileAnotherThreadHoldsTheLock) {
  RwLock<int> lock(0);
  {
    auto reader = lock.read();
    std::thread([&] {
      EXPECT_FALSE(lock.try_write()) << "taken for writing while read";
      EXPECT_TRUE(lock.try_read()) << "readers share the lock";
    }).join();
  }
  {
    auto writer = lock.write();
    std::thread([&] {
      EXPECT_FALSE(lock.try_write()) << "taken for writing twice";
      EXPECT_FALSE(lock.try_read()) << "taken for reading while written";
    }).join();
  }
  std::thread([&] { EXPECT_TRUE(lock.try_write()) << "not free once both were released"; }).join();
}

TEST(Mutex, FaultPoisonsForGood) {
  Mutex<int> mutex(0);
  try {
    auto guard = mutex.lock();
    throw Fault("broken");
  } catch (const Fault&) {
  }
  EXPECT_TRUE(mutex.lock().poisoned());
  auto tried = mutex.try_lock();
  ASSERT_TRUE(tried);
  EXPECT_TRUE(tried->poisoned());
}

}  // namespace
}  // namespace velmora
