// CachedBinary: one prepared copy of a library in a sealable memory file.
//
// A copy is created Uninitialized (an empty memory file that a root client
// fills), becomes Finalized when finalize() seals it, or Invalid when sealing
// fails or its filling is given up (invalidate()). It lives behind its
// entry's lock in a SharedBinary:
//
//   auto entry = CachedBinary::create(modified);        // Result<SharedBinary>
//   auto writer = (*entry)->write();
//   writer->finalize(reloc_list_offset);
//
// Every change of state happens under the entry's lock for writing. The
// cache must not wait for that lock while a client fills the file, so the
// recorded modification time is fixed at creation and the state with the
// finalized size is published atomically; both are readable through
// RwLock::unlocked() without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "cache/key.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "lock.hpp"

namespace velmora::cache {

class CachedBinary;

// A counted handle to an entry's lock and its binary. The memory file is
// closed when the last handle goes.
using SharedBinary = std::shared_ptr<RwLock<CachedBinary>>;

enum class BinaryState { Uninitialized, Finalized, Invalid };

class CachedBinary {
 public:
  // A new Uninitialized binary with a fresh memory file named "backing_file"
  // (MFD_ALLOW_SEALING only). Fails with "memfd_create error", the system
  // error as its cause.
  static Result<SharedBinary> create(ModTime modified);

  CachedBinary(Fd backing_file, ModTime modified);
  CachedBinary(const CachedBinary&) = delete;
  CachedBinary& operator=(const CachedBinary&) = delete;

  // Accessors; call with the entry's lock held at least for reading.
  // file_descriptor() lends the descriptor: the caller must not close it.
  Result<int> file_descriptor() const;    // "Binary is invalid"
  Result<std::uint64_t> reloc_list_offset() const;  // + "Binary is not initialized"
  Result<std::uint64_t> size() const;     // + "Binary is not initialized"
  Result<ModTime> modified() const;       // "Binary is invalid"

  // Seals the memory file (F_ADD_SEALS 0xF), records the offset and the
  // sealed size, and becomes Finalized. Call with the lock held for writing.
  // Fails with "Cannot finalize an already finalized binary" when not
  // Uninitialized (nothing changes), with "F_ADD_SEALS error" (cause: the
  // system error) or the fstat error, after which the binary is Invalid and
  // its memory file closed.
  Result<void> finalize(std::uint64_t reloc_list_offset);

  // Gives up an unfilled binary: closes its memory file and becomes Invalid,
  // so that a module file whose filling failed, with whatever its client
  // wrote or may still write, is never handed out again. Call with the lock
  // held for writing; a binary that is not Uninitialized stays as it is.
  void invalidate();

  // Safe without the lock: the state and, once Finalized, the size, as last
  // published by a writer; and the modification time given at creation.
  BinaryState published_state() const { return published_state_.load(std::memory_order_acquire); }
  std::uint64_t published_size() const { return published_size_.load(std::memory_order_relaxed); }
  ModTime created_modified() const { return created_modified_; }

 private:
  struct Uninitialized {
    Fd backing_file;
    ModTime modified;
  };
  struct Finalized {
    Fd backing_file;
    std::uint64_t reloc_list_offset;
    std::uint64_t size;
    ModTime modified;
  };
  struct Invalid {};

  void publish();

  std::variant<Uninitialized, Finalized, Invalid> state_;
  const ModTime created_modified_;
  std::atomic<BinaryState> published_state_{BinaryState::Uninitialized};
  std::atomic<std::uint64_t> published_size_{0};
};

}  // namespace velmora::cache
