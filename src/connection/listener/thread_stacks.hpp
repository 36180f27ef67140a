// ThreadStacks: starts detached threads on stacks that the daemon maps once
// and reuses.
//
// The listener starts one detached thread per accepted connection. Left to
// itself, glibc gives each such thread a stack from its own cache and, as the
// thread exits, calls madvise(MADV_DONTNEED) on most of it; with many short
// client sessions those calls, overlapping with munmap in other threads, turn
// into TLB-shootdown broadcasts and mmap_lock contention. glibc leaves a stack
// alone when the program supplies it (pthread_attr_setstack), so this store
// supplies them: each slot is one mapping (a guard page below a 2 MiB stack)
// handed to one thread after another.
//
//   ThreadStacks stacks;
//   auto started = stacks.spawn_detached(
//       [connection = std::move(connection), share = std::move(share)]() mutable {
//         serve(std::move(connection), std::move(share));
//       });
//   if (!started) { /* the connection has already been closed */ }
//
// A slot is handed out again only once the kernel has shown that its last
// thread can no longer touch it (see thread_stacks.cpp for the argument).
// When no slot can be mapped, the thread runs on a glibc stack of the same
// size instead: a client is never refused for want of a slot. The proof
// needs set_tid_address; where the kernel refuses it (a seccomp filter),
// the store finds so at construction, says so once as a warning and starts
// every thread on a glibc stack. Pages that one
// thread touched stay resident for the next one on its slot; memory goes
// back only when a free slot beyond the idle cap is unmapped.
//
// Threading: one thread (the listener) calls every member function. The
// threads it starts reach the store only through a lock-free list and the
// kernel's write of their exit word.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "error.hpp"

namespace velmora::connection {

class ThreadStacks {
 public:
  /// The work of one thread. It is destroyed on that thread once it has run,
  /// or before spawn_detached returns when the thread cannot be created. It
  /// must not throw: an exception that escapes it ends the process, as it
  /// would on a std::thread.
  using Task = std::move_only_function<void()>;

  /// Stack room every thread gets for its own frames, on a slot or not.
  static constexpr std::size_t kStackSize = std::size_t{2} << 20;

  using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  /// set_tid_address(word): the kernel's answer, negative with errno set
  /// when it is refused.
  using SetTidAddress = long (*)(pid_t* word);
  static long kernel_set_tid_address(pid_t* word);

  struct Options {
    /// Most slots mapped at once; past it threads run on glibc stacks, as
    /// they do when a mapping fails. Zero stands in for a failing mmap.
    std::size_t max_slots = std::numeric_limits<std::size_t>::max();
    /// Free slots kept mapped for later threads; the rest are unmapped.
    std::size_t max_idle = 64;
    /// pthread_create, replaceable so that tests can make creation fail.
    CreateThread create_thread = &::pthread_create;
    /// Called by every thread on a slot, and once by the construction's
    /// probe; replaceable so that tests can have it refused.
    SetTidAddress set_tid_address = &kernel_set_tid_address;
  };

  struct Stats {
    std::size_t mapped = 0;      ///< slots mapped now
    std::size_t idle = 0;        ///< mapped slots known to be free
    std::uint64_t on_slots = 0;  ///< threads started on a slot so far
    std::uint64_t on_glibc = 0;  ///< threads started on a glibc stack so far
  };

  ThreadStacks() : ThreadStacks(Options{}) {}
  /// Starts one short-lived thread on a stack of its own to learn whether
  /// the kernel accepts set_tid_address; if not, or if that thread cannot be
  /// started, no slot is ever used, and one warning says so: "Client threads
  /// run on glibc stacks: set_tid_address is refused: " or "…: could not
  /// check set_tid_address: ", then the system error.
  explicit ThreadStacks(Options options);
  /// Waits for the threads still running on the store's stacks, then unmaps
  /// them all. Threads on glibc stacks are not waited for; they never touch
  /// the store. Must not run on one of the store's own threads.
  ~ThreadStacks();
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;

  /// Starts `body` on a new detached, unnamed thread with kStackSize of
  /// stack and SIGUSR1 and SIGHUP blocked from its first instruction. Fails with the system error of pthread_create (the task is then
  /// already destroyed); a stack that cannot be mapped is not a failure.
  Result<void> spawn_detached(Task body);

  /// Blocks until every thread started on one of the store's stacks has
  /// ended, then frees their slots and unmaps the free ones beyond max_idle.
  void wait_until_idle();

  Stats stats() const;

 private:
  struct Slot;
  struct Launch;

  /// Length of each slot's mapping: guard page, then kStackSize, then room
  /// at the top for glibc's thread descriptor and the static TLS.
  std::size_t slot_bytes() const { return guard_bytes_ + stack_bytes_; }

  static void* run(void* launch);
  /// The construction's check: an error when slots cannot be used.
  Result<void> check_tid_address() const;
  static void retire(std::atomic<Slot*>& retired, Slot* slot);

  void reclaim();
  Slot* take_slot();
  Slot* map_slot();
  void unmap_slot(Slot* slot);
  void trim_idle();

  Options options_;
  std::size_t guard_bytes_;
  std::size_t stack_bytes_;  ///< the part handed to pthread_attr_setstack
  bool use_slots_ = true;    ///< false where set_tid_address is refused

  /// Every mapped slot, each knowing its index here.
  std::vector<std::unique_ptr<Slot>> slots_;
  /// Slots whose thread has ended its task, pushed by those threads.
  std::atomic<Slot*> retired_{nullptr};
  /// Retired slots whose thread may still be on its way out.
  std::deque<Slot*> exiting_;
  /// Free slots, the most recently freed at the back.
  std::deque<Slot*> idle_;
  std::uint64_t on_slots_ = 0;
  std::uint64_t on_glibc_ = 0;
};

}  // namespace velmora::connection
