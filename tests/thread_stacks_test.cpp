// ThreadStacks: detached threads on reused stacks, handed out again only once
// their last thread is gone.
#include "connection/listener/thread_stacks.hpp"

#include <alloca.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "support/threads.hpp"

namespace velmora::connection {
namespace {

using namespace std::chrono_literals;

// A generous bound for work that takes milliseconds; reaching it is a hang.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct OwnStack {
  std::byte* low = nullptr;  // lowest usable address
  std::size_t size = 0;
  int detach_state = -1;
};

OwnStack own_stack() {
  pthread_attr_t attr;
  OwnStack stack;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return stack;
  void* low = nullptr;
  ::pthread_attr_getstack(&attr, &low, &stack.size);
  ::pthread_attr_getdetachstate(&attr, &stack.detach_state);
  ::pthread_attr_destroy(&attr);
  stack.low = static_cast<std::byte*>(low);
  return stack;
}

// Recurses until the frames below `origin` span `bytes`, writing every page
// on the way down; alloca keeps the writes on the real stack even when a
// sanitizer moves arrays elsewhere.
[[gnu::noinline]] std::size_t descend(const char* origin, std::size_t bytes) {
  constexpr std::size_t kChunk = 4096;
  auto* chunk = static_cast<volatile char*>(alloca(kChunk));
  for (std::size_t i = 0; i < kChunk; i += 512) chunk[i] = static_cast<char>(i);
  if (static_cast<std::size_t>(origin - const_cast<char*>(chunk)) >= bytes) return 1;
  return 1 + descend(origin, bytes);
}

// Writes the whole of a 2 MiB stack but for what frames above a task's first
// one and glibc's own bookkeeping could reasonably take.
bool fill_most_of_a_stack() {
  constexpr std::size_t kTouched = ThreadStacks::kStackSize - (std::size_t{64} << 10);
  auto* origin = static_cast<char*>(__builtin_frame_address(0));
  return descend(origin, kTouched) > 0;
}

bool is_mapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident;
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  return ::mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

// The permission field of the /proc/self/maps line that holds `address`.
std::string protection_at(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, protection;
    fields >> range >> protection;
    const auto dash = range.find('-');
    const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (where >= begin && where < end) return protection;
  }
  return "unmapped";
}

// A pthread_create that fails while `failures_left` is positive.
std::atomic<int> failures_left{0};
int failing_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (failures_left.fetch_sub(1) > 0) return EAGAIN;
  return ::pthread_create(thread, attr, start, arg);
}

// Records where it is destroyed.
struct DestroyProbe {
  std::shared_ptr<std::atomic<std::thread::id>> destroyed_on =
      std::make_shared<std::atomic<std::thread::id>>();
  DestroyProbe() = default;
  DestroyProbe(DestroyProbe&& other) noexcept : destroyed_on(std::move(other.destroyed_on)) {}
  ~DestroyProbe() {
    if (destroyed_on) destroyed_on->store(std::this_thread::get_id());
  }
};

// Both kinds of stack a thread can get.
struct StackCase {
  const char* name;
  std::size_t max_slots;
  bool on_slot;
};
constexpr StackCase kStackCases[] = {
    {"a mapped slot", std::numeric_limits<std::size_t>::max(), true},
    {"a glibc stack, when no slot can be mapped", 0, false},
};

// Each thread is detached, has at least 2 MiB for its frames, and on a slot
// sits just above a guard page.
TEST(ThreadStacks, EveryThreadIsDetachedWithTwoMebibytesOfStack) {
  for (const StackCase& c : kStackCases) {
    SCOPED_TRACE(c.name);
    ThreadStacks stacks(ThreadStacks::Options{.max_slots = c.max_slots});
    struct Seen {
      OwnStack stack;
      std::thread::id thread;
      bool filled = false;
      std::atomic<bool> done{false};
    };
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(stacks.spawn_detached([seen] {
      seen->stack = own_stack();
      seen->thread = std::this_thread::get_id();
      seen->filled = fill_most_of_a_stack();
      seen->done.store(true, std::memory_order_release);
    }));
    ASSERT_TRUE(eventually([&] { return seen->done.load(std::memory_order_acquire); }));

    EXPECT_NE(seen->thread, std::this_thread::get_id());
    EXPECT_EQ(seen->stack.detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(seen->stack.size, ThreadStacks::kStackSize);
    EXPECT_TRUE(seen->filled);
    const ThreadStacks::Stats stats = stacks.stats();
    EXPECT_EQ(stats.on_slots, c.on_slot ? 1u : 0u);
    EXPECT_EQ(stats.on_glibc, c.on_slot ? 0u : 1u);
    EXPECT_EQ(stats.mapped, c.on_slot ? 1u : 0u);
    if (c.on_slot) {
      EXPECT_EQ(protection_at(seen->stack.low - 1), "---p") << "no guard page below the stack";
    }
  }
}

// Many short threads through two slots: each marks the bottom of its stack
// and checks the mark before it ends. A slot handed to a new thread while an
// older one still ran would overwrite the older thread's mark (or crash it).
//
// The threads come in bursts that overlap on the slots. How often a slot is
// free again when the next burst starts depends on how fast threads exit, so
// every few bursts the test waits for the store to be idle: that way slots
// are reused on any machine, and the bursts in between still hand out slots
// whose last thread is only just on its way out.
TEST(ThreadStacks, NoSlotIsReusedWhileItsThreadRuns) {
  constexpr int kThreads = 2000;
  constexpr int kBurst = 10;
  constexpr int kBurstsPerIdleWait = 4;
  constexpr std::size_t kSlots = 2;
  constexpr std::uint64_t kWantedOnSlots = 50 * kSlots;
  ThreadStacks stacks(ThreadStacks::Options{.max_slots = kSlots});
  struct Run {
    std::atomic<int> done{0};
    std::atomic<int> broken{0};
  };
  auto run = std::make_shared<Run>();
  int spawned = 0;
  for (int burst = 0; spawned < kThreads || stacks.stats().on_slots < kWantedOnSlots; ++burst) {
    ASSERT_LT(spawned, 50 * kThreads) << "slots were hardly ever reused";
    for (int k = 0; k < kBurst; ++k, ++spawned) {
      ASSERT_TRUE(stacks.spawn_detached([run, i = spawned] {
        auto* mark = reinterpret_cast<volatile std::uint64_t*>(own_stack().low);
        const std::uint64_t mine = 0x5eed'0000'0000'0000u | static_cast<std::uint64_t>(i);
        for (int word = 0; word < 8; ++word) mark[word] = mine + static_cast<std::uint64_t>(word);
        if (i % 5 == 0) std::this_thread::sleep_for(20us);
        for (int yields = i % 7; yields > 0; --yields) std::this_thread::yield();
        for (int word = 0; word < 8; ++word)
          if (mark[word] != mine + static_cast<std::uint64_t>(word)) {
            run->broken.fetch_add(1);
            break;
          }
        run->done.fetch_add(1, std::memory_order_release);
      }));
    }
    // The burst's tasks are over; their threads may still be exiting when
    // the next burst asks for a slot.
    ASSERT_TRUE(eventually([&] { return run->done.load(std::memory_order_acquire) == spawned; }));
    if (burst % kBurstsPerIdleWait == kBurstsPerIdleWait - 1) stacks.wait_until_idle();
  }
  stacks.wait_until_idle();

  EXPECT_EQ(run->broken.load(), 0) << "threads found their stack's mark overwritten";
  const ThreadStacks::Stats stats = stacks.stats();
  EXPECT_LE(stats.mapped, kSlots);
  EXPECT_GE(stats.on_slots, kWantedOnSlots);
  EXPECT_EQ(stats.on_slots + stats.on_glibc, static_cast<std::uint64_t>(spawned));
}

// A thread starts with SIGUSR1 and SIGHUP blocked (the listener reads them),
// whatever its creator's mask, which stays as it was.
TEST(ThreadStacks, ThreadsStartWithTheListenersSignalsBlocked) {
  for (const StackCase& c : kStackCases) {
    for (bool creator_blocks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (creator_blocks ? ", creator blocks them" : ", creator does not"));
      sigset_t listeners, saved;
      ::sigemptyset(&listeners);
      ::sigaddset(&listeners, SIGUSR1);
      ::sigaddset(&listeners, SIGHUP);
      ASSERT_EQ(::pthread_sigmask(creator_blocks ? SIG_BLOCK : SIG_UNBLOCK, &listeners, &saved), 0);
      ThreadStacks stacks(ThreadStacks::Options{.max_slots = c.max_slots});
      auto blocked = std::make_shared<std::atomic<int>>(-1);
      ASSERT_TRUE(stacks.spawn_detached([blocked] {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        blocked->store(::sigismember(&mask, SIGUSR1) + ::sigismember(&mask, SIGHUP));
      }));
      stacks.wait_until_idle();
      ASSERT_TRUE(eventually([&] { return blocked->load() != -1; }));
      EXPECT_EQ(blocked->load(), 2);
      sigset_t now;
      ::pthread_sigmask(SIG_SETMASK, &saved, &now);
      EXPECT_EQ(::sigismember(&now, SIGUSR1), creator_blocks ? 1 : 0);
      EXPECT_EQ(::sigismember(&now, SIGHUP), creator_blocks ? 1 : 0);
    }
  }
}

// The task, and all it owns, is destroyed on the new thread after it ran.
TEST(ThreadStacks, TaskIsDestroyedOnItsOwnThread) {
  ThreadStacks stacks;
  DestroyProbe probe;
  auto destroyed_on = probe.destroyed_on;
  auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
  ASSERT_TRUE(stacks.spawn_detached(
      [probe = std::move(probe), ran_on] { ran_on->store(std::this_thread::get_id()); }));
  stacks.wait_until_idle();
  EXPECT_NE(ran_on->load(), std::thread::id());
  EXPECT_EQ(destroyed_on->load(), ran_on->load());
}

// When pthread_create fails the task is destroyed before spawn_detached
// returns its error, and the slot meant for it serves the next thread.
TEST(ThreadStacks, FailedCreationDestroysTheTaskAtOnce) {
  for (const StackCase& c : kStackCases) {
    SCOPED_TRACE(c.name);
    ThreadStacks stacks(
        ThreadStacks::Options{.max_slots = c.max_slots, .create_thread = &failing_create});
    failures_left = 1;
    DestroyProbe probe;
    auto destroyed_on = probe.destroyed_on;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const Result<void> started =
        stacks.spawn_detached([probe = std::move(probe), ran] { ran->store(true); });

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().os_error(), EAGAIN);
    EXPECT_EQ(started.error().message(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(destroyed_on->load(), std::this_thread::get_id());
    EXPECT_EQ(stacks.stats().on_slots + stacks.stats().on_glibc, 0u);
    EXPECT_EQ(stacks.stats().idle, stacks.stats().mapped) << "the slot was not given back";

    ASSERT_TRUE(stacks.spawn_detached([ran] { ran->store(true); }));
    stacks.wait_until_idle();
    EXPECT_TRUE(ran->load() || eventually([&] { return ran->load(); }));
    EXPECT_EQ(stacks.stats().mapped, c.on_slot ? 1u : 0u) << "a second slot was mapped";
  }
}

long refused_set_tid_address(pid_t*) {
  errno = EPERM;
  return -1;
}

// Without set_tid_address (refused by a seccomp filter, say) nothing shows
// when a thread has left its slot. The store finds out at construction, says
// so once, and starts every thread on a glibc stack; destroying it waits for
// nothing that never comes. So it does when the check itself cannot run.
TEST(ThreadStacks, WithoutSetTidAddressEveryThreadRunsOnAGlibcStack) {
  struct Case {
    const char* name;
    ThreadStacks::Options options;
    int creations_failing;
    const char* warning;  // null: none, and slots are used
  };
  const Case cases[] = {
      {"accepted", ThreadStacks::Options{}, 0, nullptr},
      {"refused", ThreadStacks::Options{.set_tid_address = &refused_set_tid_address}, 0,
       "[WARN  Velmora::connection] Client threads run on glibc stacks: set_tid_address is refused: "
       "Operation not permitted (os error 1)"},
      {"the check's thread cannot start", ThreadStacks::Options{.create_thread = &failing_create}, 1,
       "[WARN  Velmora::connection] Client threads run on glibc stacks: could not check "
       "set_tid_address: Resource temporarily unavailable (os error 11)"},
  };
  constexpr int kThreads = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int log_pipe[2];
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    log::install(log::Filter::parse("warn"), log_pipe[1]);
    failures_left = c.creations_failing;
    auto done = std::make_shared<std::atomic<int>>(0);
    {
      ThreadStacks stacks(c.options);
      for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(stacks.spawn_detached([done] { done->fetch_add(1); }));
      ASSERT_TRUE(eventually([&] { return done->load() == kThreads; }));
      const ThreadStacks::Stats stats = stacks.stats();
      EXPECT_EQ(stats.on_slots, c.warning ? 0u : static_cast<std::uint64_t>(kThreads));
      EXPECT_EQ(stats.on_glibc, c.warning ? static_cast<std::uint64_t>(kThreads) : 0u);
      if (c.warning) {
        EXPECT_EQ(stats.mapped, 0u);
      }
    }
    log::install(log::Filter::parse("warn"), STDERR_FILENO);
    std::string text(4096, '\0');
    const ssize_t length = ::read(log_pipe[0], text.data(), text.size());
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    EXPECT_EQ(text, c.warning ? std::string(c.warning) + "\n" : "");
    ::close(log_pipe[0]);
    ::close(log_pipe[1]);
  }
}

// After a burst, free slots beyond max_idle are really unmapped, and the ones
// kept serve the next threads.
TEST(ThreadStacks, FreeSlotsBeyondTheCapAreUnmapped) {
  constexpr int kBurst = 6;
  constexpr std::size_t kKept = 2;
  ThreadStacks stacks(ThreadStacks::Options{.max_idle = kKept});
  struct Burst {
    std::atomic<int> started{0};
    std::atomic<bool> gate{false};
    std::vector<std::byte*> lows = std::vector<std::byte*>(kBurst + 1);
  };
  auto burst = std::make_shared<Burst>();
  auto body = [burst](int i) {
    return [burst, i] {
      burst->lows[i] = own_stack().low;
      burst->started.fetch_add(1, std::memory_order_release);
      burst->gate.wait(false);
    };
  };
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(stacks.spawn_detached(body(i)));
  ASSERT_TRUE(eventually([&] { return burst->started.load(std::memory_order_acquire) == kBurst; }));
  EXPECT_EQ(stacks.stats().mapped, static_cast<std::size_t>(kBurst));

  burst->gate.store(true);
  burst->gate.notify_all();
  stacks.wait_until_idle();
  EXPECT_EQ(stacks.stats().mapped, kKept);
  EXPECT_EQ(stacks.stats().idle, kKept);
  int still_mapped = 0;
  for (int i = 0; i < kBurst; ++i) still_mapped += is_mapped(burst->lows[i]) ? 1 : 0;
  EXPECT_EQ(still_mapped, static_cast<int>(kKept));

  ASSERT_TRUE(stacks.spawn_detached(body(kBurst)));
  stacks.wait_until_idle();
  EXPECT_EQ(stacks.stats().mapped, kKept);
  EXPECT_TRUE(is_mapped(burst->lows[kBurst]));
  int same_stack = 0;
  for (int i = 0; i < kBurst; ++i) same_stack += burst->lows[i] == burst->lows[kBurst] ? 1 : 0;
  EXPECT_EQ(same_stack, 1) << "the next thread did not reuse a kept slot";
}

// Destroying the store waits for the threads on its stacks rather than
// unmapping a stack under a running thread.
TEST(ThreadStacks, DestructionWaitsForThreadsOnItsStacks) {
  auto stacks = std::make_unique<ThreadStacks>();
  struct Held {
    std::atomic<bool> started{false};
    std::atomic<bool> gate{false};
    std::atomic<bool> finished{false};
  };
  auto held = std::make_shared<Held>();
  ASSERT_TRUE(stacks->spawn_detached([held] {
    held->started.store(true);
    held->gate.wait(false);
    auto* origin = static_cast<char*>(__builtin_frame_address(0));
    descend(origin, std::size_t{256} << 10);
    held->finished.store(true);
  }));
  ASSERT_TRUE(eventually([&] { return held->started.load(); }));

  std::atomic<bool> destroyed{false};
  std::atomic<pid_t> destroyer_id{0};
  std::thread destroyer([&] {
    destroyer_id.store(::gettid());
    stacks.reset();
    destroyed.store(true);
  });
  // The destructor has started waiting once its thread sits in a futex wait.
  ASSERT_TRUE(eventually([&] { return destroyer_id.load() != 0; }));
  EXPECT_TRUE(test::blocked_in_futex_wait(destroyer_id.load(), [&] { return destroyed.load(); }))
      << "the destructor returned, or never waited, while a thread ran on its stack";
  EXPECT_FALSE(destroyed.load());
  held->gate.store(true);
  held->gate.notify_all();
  destroyer.join();
  EXPECT_TRUE(held->finished.load()) << "the store was gone before its thread";
}

}  // namespace
}  // namespace velmora::connection
