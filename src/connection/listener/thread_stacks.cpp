#include "connection/listener/thread_stacks.hpp"

#include <link.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "connection/service/listener_signals.hpp"
#include "log.hpp"

// When a slot may be handed out again
//
// A slot is free only once the thread that used it can no longer touch it.
// Retiring the slot from the thread (retire() below) is not yet proof: after
// the task returns, the thread still runs thread_local and pthread key
// destructors (libstdc++'s, the sanitizers'), glibc's clean-up and the exit
// call, all on that stack. The proof is the kernel's clear-child-tid store.
//
// 1. The word. Before it creates a thread on a slot, the listener stores a
//    non-zero value in the slot's exit word. The thread's first act is
//    set_tid_address(&exit_word), which makes that word the address the
//    kernel clears at the thread's exit, in place of the `tid` field of
//    glibc's thread descriptor that clone (CLONE_CHILD_CLEARTID) had set.
//    At exit the kernel first walks the robust-futex list (its head lives in
//    the descriptor, on the slot), then stores 0 in the word and futex-wakes
//    it, and then lets go of the address space. The thread never returns to
//    user space after calling exit (and only that return would make the
//    kernel update the rseq area, which is in the descriptor too), so once
//    the word reads 0 nothing of that thread touches the slot again. glibc's
//    own stack cache reuses its stacks on this same evidence (a cached stack
//    is free once its `tid` is 0), and pthread_join waits for it.
//
// 2. What glibc does with a detached thread on a supplied stack. It puts the
//    descriptor (struct pthread) and the static TLS at the top of the stack
//    and links the descriptor into its list of user-stack threads. When the
//    thread ends, glibc, in that thread, unlinks the descriptor from the list
//    under its stack-list lock and frees the DTV; then it calls exit. It
//    never unmaps, caches or madvises a supplied stack. Once unlinked, the
//    descriptor cannot be reached by any other thread: setxid and fork find
//    threads only through that list, under the same lock, and no handle to
//    the thread is kept anywhere.
//
// 3. What moving the clear-child-tid address changes. set_tid_address only
//    changes where the kernel writes at exit. The descriptor's `tid` keeps
//    the thread's id all its life, and that is what glibc reads while the
//    thread runs (owners of error-checking, recursive, robust and PI mutexes,
//    the writer of an rwlock, setxid's tgkill). What is lost is the 0 that
//    the kernel would have stored in `tid`, and only three things wait for
//    it: pthread_join and its timed forms (not allowed on a detached thread),
//    the stack cache (never used for supplied stacks), and pthread_create
//    itself when a thread with explicit scheduling or affinity attributes
//    fails to start (not used here, and such a thread never reaches run(),
//    so its `tid` is cleared as usual). A child of fork gets a fresh
//    clear-child-tid address from fork itself.
//
// 4. The order of events. Thread: set_tid_address, task, task destroyed,
//    slot pushed onto retired_ (release), exit code on the stack, exit, the
//    kernel stores 0. Listener: takes retired_ (acquire), keeps the slot in
//    exiting_ and hands it out only after reading 0. Should a thread ever
//    fail to retire its slot, the slot would stay in use for good: a leak,
//    never an early reuse.
//
// 5. Where the kernel refuses set_tid_address (a seccomp filter that
//    answers it with an error), the word would never be cleared: every slot
//    would stay in use for good and the destructor would wait for ever. The
//    constructor therefore asks once, from a probe thread on a stack of its
//    own, and without a yes every thread runs on a glibc stack. The probe's
//    own end is awaited by the word its call chose (see check_tid_address).
//
// 6. ThreadSanitizer does not see the kernel's store, so reading 0 gives it
//    no happens-before edge. None is needed: every instrumented access a
//    thread makes to the slot, its stack and the store happens before its
//    release push, which the listener acquires before it reads the word and
//    long before it creates the next thread on that stack. What runs after
//    the push is uninstrumented glibc code and TSan's own thread teardown.
//    The sanitizer builds run this same code, without annotations.

namespace velmora::connection {

struct ThreadStacks::Slot {
  std::byte* base = nullptr;  ///< start of the mapping, i.e. the guard page
  std::size_t index = 0;      ///< position in slots_
  Slot* next_retired = nullptr;
  /// Non-zero while a thread may use the slot; cleared by the kernel.
  alignas(std::atomic_ref<pid_t>::required_alignment) pid_t exit_word = 0;
};

struct ThreadStacks::Launch {
  Task body;
  Slot* slot;  ///< null for a thread on a glibc stack
  std::atomic<Slot*>* retired;
  SetTidAddress set_tid_address;
};

namespace {

constexpr pid_t kInUse = 1;
/// Exiting threads looked at, at most, per reclaim().
constexpr std::size_t kProbes = 4;
/// glibc's thread descriptor (about 2.3 KiB in 2.36), the static TLS surplus
/// it keeps for modules loaded later (about 2 KiB by default), alignment.
constexpr std::size_t kDescriptorAllowance = std::size_t{16} << 10;

std::atomic_ref<pid_t> exit_word(pid_t& word) { return std::atomic_ref<pid_t>(word); }

bool has_exited(pid_t& word) { return exit_word(word).load(std::memory_order_acquire) == 0; }

// The kernel's wake after clearing a clear-child-tid word is a shared-futex
// wake, so the wait must not be FUTEX_PRIVATE.
void wait_for_exit(pid_t& word) {
  for (pid_t seen; (seen = exit_word(word).load(std::memory_order_acquire)) != 0;)
    ::syscall(SYS_futex, &word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

std::size_t round_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

// Bytes glibc takes from the top of a supplied stack before the thread's
// first frame: its descriptor and the static TLS of the modules loaded at
// start-up (under TSan alone that is some 770 KiB).
std::size_t descriptor_and_tls_bytes() {
  std::size_t tls = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* total) {
        for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type == PT_TLS)
            *static_cast<std::size_t*>(total) += header.p_memsz + header.p_align;
        }
        return 0;
      },
      &tls);
  return tls + kDescriptorAllowance;
}

}  // namespace

ThreadStacks::ThreadStacks(Options options)
    : options_(options),
      guard_bytes_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
      stack_bytes_(round_up(kStackSize + descriptor_and_tls_bytes(), guard_bytes_)) {
  if (auto checked = check_tid_address(); !checked) {
    use_slots_ = false;
    VELMORA_LOG(log::Level::Warn, "Velmora::connection",
                "Client threads run on glibc stacks: " + checked.error().message());
  }
}

long ThreadStacks::kernel_set_tid_address(pid_t* word) {
  return ::syscall(SYS_set_tid_address, word);
}

namespace {

// What the probe thread learns.
struct TidAddressProbe {
  ThreadStacks::SetTidAddress set_tid_address;
  alignas(std::atomic_ref<pid_t>::required_alignment) pid_t exit_word = kInUse;
  std::atomic<int> outcome{0};  // 0 not yet, else 1 + the errno of a refusal (0: accepted)
};

void* probe_tid_address(void* argument) {
  auto* probe = static_cast<TidAddressProbe*>(argument);
  const int refused = probe->set_tid_address(&probe->exit_word) < 0 ? errno : 0;
  probe->outcome.store(1 + refused, std::memory_order_release);
  probe->outcome.notify_one();
  return nullptr;
}

}  // namespace

// The probe runs where the store's threads run: on a stack that the store
// mapped, with the same kind of call. Its end is awaited as the call's
// outcome demands: refused, the kernel clears glibc's own word, and
// pthread_join sees it; accepted, the kernel clears the probe's word, after
// which detaching the thread lets glibc forget it. Only then is its stack
// unmapped.
Result<void> ThreadStacks::check_tid_address() const {
  void* stack = ::mmap(nullptr, slot_bytes(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    return fail("could not check set_tid_address: " + Error::last_os_error().message());

  TidAddressProbe probe{options_.set_tid_address};
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  pthread_t thread;
  if (rc == 0) {
    rc = ::pthread_attr_setstack(&attr, static_cast<std::byte*>(stack) + guard_bytes_, stack_bytes_);
    if (rc == 0) rc = options_.create_thread(&thread, &attr, &probe_tid_address, &probe);
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    ::munmap(stack, slot_bytes());
    return fail("could not check set_tid_address: " + Error::from_errno(rc).message());
  }

  probe.outcome.wait(0, std::memory_order_acquire);
  const int refused = probe.outcome.load(std::memory_order_acquire) - 1;
  if (refused != 0) {
    ::pthread_join(thread, nullptr);
  } else {
    wait_for_exit(probe.exit_word);
    ::pthread_detach(thread);
  }
  ::munmap(stack, slot_bytes());
  if (refused != 0) return fail("set_tid_address is refused: " + Error::from_errno(refused).message());
  return {};
}

ThreadStacks::~ThreadStacks() {
  wait_until_idle();
  for (const auto& slot : slots_) ::munmap(slot->base, slot_bytes());
}

Result<void> ThreadStacks::spawn_detached(Task body) {
  // Allocate before a slot is taken, so that a failed allocation cannot
  // strand a slot marked in use.
  auto launch = std::make_unique<Launch>(
      Launch{std::move(body), nullptr, &retired_, options_.set_tid_address});

  // Find a stack: free the slots of threads that have ended, take one, and
  // let go of free slots beyond the cap.
  reclaim();
  Slot* slot = take_slot();
  trim_idle();
  launch->slot = slot;

  // Describe the thread. Without a slot it gets a glibc stack of the same
  // size, which leaves the same room: glibc, too, carves its descriptor and
  // the static TLS out of the stack size it is given.
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0)
      rc = slot ? ::pthread_attr_setstack(&attr, slot->base + guard_bytes_, stack_bytes_)
                : ::pthread_attr_setstacksize(&attr, stack_bytes_);
    // The thread starts with SIGUSR1 and SIGHUP blocked, and only those:
    // they are the listener's to read, so no read or send of a client is
    // ever cut short by them, even one sent to the thread. Given in the
    // attributes, the mask costs no system call of its own, and the
    // creator's stays as it is.
    if (rc == 0) {
      const sigset_t client_blocked = listener_signals();
      rc = ::pthread_attr_setsigmask_np(&attr, &client_blocked);
    }
    if (rc == 0) {
      if (slot) exit_word(slot->exit_word).store(kInUse, std::memory_order_relaxed);
      pthread_t thread;
      rc = options_.create_thread(&thread, &attr, &ThreadStacks::run, launch.get());
    }
    ::pthread_attr_destroy(&attr);
  }

  // From here on the thread owns the task. If it could not be started, the
  // task goes now, and the slot, which no thread has touched, is free again.
  if (rc != 0) {
    launch.reset();
    if (slot) {
      exit_word(slot->exit_word).store(0, std::memory_order_relaxed);
      idle_.push_back(slot);
    }
    return fail(Error::from_errno(rc));
  }
  launch.release();
  ++(slot ? on_slots_ : on_glibc_);
  return {};
}

void* ThreadStacks::run(void* argument) {
  auto* launch = static_cast<Launch*>(argument);
  // The construction's probe has shown that the kernel accepts the call.
  if (launch->slot) launch->set_tid_address(&launch->slot->exit_word);

  // Retire the slot last, after the task is destroyed, even when the thread
  // is unwound by pthread_exit.
  struct RetireOnExit {
    Slot* slot;
    std::atomic<Slot*>* retired;
    ~RetireOnExit() {
      if (slot) retire(*retired, slot);
    }
  } retire_on_exit{launch->slot, launch->retired};

  std::unique_ptr<Launch> owned(launch);
  owned->body();
  return nullptr;
}

// A Treiber push. The listener only ever takes the whole list, so there is
// no ABA hazard.
void ThreadStacks::retire(std::atomic<Slot*>& retired, Slot* slot) {
  Slot* head = retired.load(std::memory_order_relaxed);
  do slot->next_retired = head;
  while (!retired.compare_exchange_weak(head, slot, std::memory_order_release,
                                        std::memory_order_relaxed));
}

void ThreadStacks::reclaim() {
  // First, take the slots that threads have retired since the last call.
  // Should a push run out of memory, the slots not yet taken go back to the
  // retired list for a later call: none is lost.
  for (Slot* slot = retired_.exchange(nullptr, std::memory_order_acquire); slot;) {
    Slot* next = slot->next_retired;
    try {
      exiting_.push_back(slot);
    } catch (...) {
      for (; slot; slot = next) {
        next = slot->next_retired;
        retire(retired_, slot);
      }
      throw;
    }
    slot = next;
  }
  // Then free those whose thread the kernel has seen out. A thread that has
  // retired its slot is moments from its exit; the few still on the way are
  // moved to the back, and only kProbes of them are looked at per call, so
  // the cost per spawned thread stays constant however many are waiting.
  std::size_t probes = 0;
  // Each slot is pushed to its new place before it leaves the front, so a
  // push that runs out of memory loses none.
  for (std::size_t visits = exiting_.size(); visits > 0 && probes < kProbes; --visits) {
    Slot* slot = exiting_.front();
    if (has_exited(slot->exit_word)) {
      idle_.push_back(slot);
    } else {
      exiting_.push_back(slot);
      ++probes;
    }
    exiting_.pop_front();
  }
}

// The most recently freed slot is taken first: its touched pages are the
// likeliest to be resident still.
ThreadStacks::Slot* ThreadStacks::take_slot() {
  if (!use_slots_) return nullptr;
  if (!idle_.empty()) {
    Slot* slot = idle_.back();
    idle_.pop_back();
    return slot;
  }
  if (slots_.size() >= options_.max_slots) return nullptr;
  return map_slot();
}

ThreadStacks::Slot* ThreadStacks::map_slot() {
  if (slots_.size() == slots_.capacity())
    slots_.reserve(std::max<std::size_t>(16, 2 * slots_.size()));
  auto slot = std::make_unique<Slot>();
  void* base = ::mmap(nullptr, slot_bytes(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // The stack grows down, so the guard page is the lowest one.
  if (::mprotect(base, guard_bytes_, PROT_NONE) != 0) {
    ::munmap(base, slot_bytes());
    return nullptr;
  }
  slot->base = static_cast<std::byte*>(base);
  slot->index = slots_.size();
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

void ThreadStacks::unmap_slot(Slot* slot) {
  ::munmap(slot->base, slot_bytes());
  const std::size_t index = slot->index;
  std::swap(slots_[index], slots_.back());
  slots_[index]->index = index;
  slots_.pop_back();
}

// The coldest free slots go first.
void ThreadStacks::trim_idle() {
  while (idle_.size() > options_.max_idle) {
    Slot* slot = idle_.front();
    idle_.pop_front();
    unmap_slot(slot);
  }
}

void ThreadStacks::wait_until_idle() {
  // Every slot's word is non-zero exactly while a thread may use it, and a
  // thread retires its slot before it exits; so after these waits every
  // slot in use has been retired and reclaim() frees them all.
  for (const auto& slot : slots_) wait_for_exit(slot->exit_word);
  reclaim();
  trim_idle();
}

ThreadStacks::Stats ThreadStacks::stats() const {
  return Stats{slots_.size(), idle_.size(), on_slots_, on_glibc_};
}

}  // namespace velmora::connection
