// Locks that own the data they guard and remember a faulted holder.
//
// A guard that is released while the stack unwinds from an exception (an
// internal Fault, std::bad_alloc, anything) after holding the lock
// exclusively marks the lock poisoned for good. Every later acquirer, shared
// or exclusive, blocking or trying, still gets the lock and can ask
// poisoned(). Ordinary failures are Result values and never poison.
//
//   Mutex<Cache> cache(config);
//   auto guard = cache.lock();
//   if (guard.poisoned()) return fail("Could not lock cache");
//   guard->get(key, modified);
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace velmora {

namespace detail {

// Releases a held lock on destruction; `Exclusive` guards poison on unwind.
template <typename Lock, typename Value, bool Exclusive>
class Guard {
 public:
  Guard(Guard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard() {
    if (!lock_) return;
    if constexpr (Exclusive) {
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->raw_.unlock();
    } else {
      lock_->raw_.unlock_shared();
    }
  }

  bool poisoned() const { return lock_->poisoned_.load(); }
  Value& operator*() const { return lock_->value_; }
  Value* operator->() const { return &lock_->value_; }

 private:
  friend Lock;
  explicit Guard(Lock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}

  Lock* lock_;
  int exceptions_;
};

}  // namespace detail

// A plain, non-recursive mutex around a T.
template <typename T>
class Mutex {
 public:
  using Guard = detail::Guard<Mutex, T, true>;

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() {
    raw_.lock();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!raw_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend Guard;
  std::mutex raw_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A reader-writer lock around a T. Readers see it const.
template <typename T>
class RwLock {
 public:
  using ReadGuard = detail::Guard<RwLock, const T, false>;
  using WriteGuard = detail::Guard<RwLock, T, true>;

  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadGuard read() {
    raw_.lock_shared();
    return ReadGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  WriteGuard write() {
    raw_.lock();
    return WriteGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }
  bool is_poisoned() const { return poisoned_.load(); }

  // The value without the lock, for those of its members that are safe to
  // read so (atomics and fields fixed at construction).
  const T& unlocked() const { return value_; }

 private:
  friend ReadGuard;
  friend WriteGuard;
  std::shared_mutex raw_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace velmora
