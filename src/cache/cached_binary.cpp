#include "cache/cached_binary.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "cache/huge_pages.hpp"

namespace velmora::cache {

namespace {

// F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL: no change of size
// or content, and no further seal.
constexpr int kAllSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
static_assert(kAllSeals == 0xF);

}  // namespace

Result<SharedBinary> CachedBinary::create(ModTime modified) {
  // Not close-on-exec and no huge pages: only sealing is asked for.
  Fd file(::memfd_create("backing_file", MFD_ALLOW_SEALING));
  if (!file) return fail("memfd_create error", Error::last_os_error());
  return std::make_shared<RwLock<CachedBinary>>(std::move(file), modified);
}

CachedBinary::CachedBinary(Fd backing_file, ModTime modified)
    : state_(Uninitialized{std::move(backing_file), modified}), created_modified_(modified) {
  publish();
}

Result<int> CachedBinary::file_descriptor() const {
  if (auto* s = std::get_if<Uninitialized>(&state_)) return s->backing_file.get();
  if (auto* s = std::get_if<Finalized>(&state_)) return s->backing_file.get();
  return fail("Binary is invalid");
}

Result<std::uint64_t> CachedBinary::reloc_list_offset() const {
  if (auto* s = std::get_if<Finalized>(&state_)) return s->reloc_list_offset;
  if (std::holds_alternative<Uninitialized>(state_)) return fail("Binary is not initialized");
  return fail("Binary is invalid");
}

Result<std::uint64_t> CachedBinary::size() const {
  if (auto* s = std::get_if<Finalized>(&state_)) return s->size;
  if (std::holds_alternative<Uninitialized>(state_)) return fail("Binary is not initialized");
  return fail("Binary is invalid");
}

Result<ModTime> CachedBinary::modified() const {
  if (auto* s = std::get_if<Uninitialized>(&state_)) return s->modified;
  if (auto* s = std::get_if<Finalized>(&state_)) return s->modified;
  return fail("Binary is invalid");
}

Result<void> CachedBinary::finalize(std::uint64_t reloc_list_offset) {
  // 1. Only an unfilled binary can be sealed; anything else stays as it is.
  auto* unfilled = std::get_if<Uninitialized>(&state_);
  if (!unfilled) return fail("Cannot finalize an already finalized binary");

  // 2. Take the memory file out and leave Invalid behind: every failure from
  //    here on closes the file (when `taken` goes) and keeps the binary Invalid.
  //    The lock is held for writing, so nobody sees the state in between; the
  //    snapshot is published once the outcome is known.
  Uninitialized taken = std::move(*unfilled);
  state_ = Invalid{};

  // 3. All four seals in one call. The kernel refuses F_SEAL_WRITE (EBUSY)
  //    while a writable shared mapping of the file exists.
  if (::fcntl(taken.backing_file.get(), F_ADD_SEALS, kAllSeals) != 0) {
    Error cause = Error::last_os_error();
    taken.backing_file.reset();
    publish();
    return fail("F_ADD_SEALS error", std::move(cause));
  }

  // 4. The size is read after sealing, so it is final.
  struct stat st {};
  if (::fstat(taken.backing_file.get(), &st) != 0) {
    Error error = Error::last_os_error();
    taken.backing_file.reset();
    publish();
    return fail(std::move(error));
  }

  // 5. Its pages into huge pages where the kernel grants them, before anyone
  //    maps it: each load of the copy then faults on a few large blocks
  //    instead of a block for every page. Best effort: a copy in small pages
  //    is the same copy.
  (void)collapse_into_huge_pages(taken.backing_file.get(), static_cast<std::uint64_t>(st.st_size));

  // 6. Same file, the client's offset unchanged, the sealed size.
  state_ = Finalized{std::move(taken.backing_file), reloc_list_offset,
                     static_cast<std::uint64_t>(st.st_size), taken.modified};
  publish();
  return {};
}

void CachedBinary::invalidate() {
  if (!std::holds_alternative<Uninitialized>(state_)) return;
  state_ = Invalid{};
  publish();
}

void CachedBinary::publish() {
  BinaryState state = BinaryState::Invalid;
  std::uint64_t size = 0;
  if (std::holds_alternative<Uninitialized>(state_)) {
    state = BinaryState::Uninitialized;
  } else if (auto* s = std::get_if<Finalized>(&state_)) {
    state = BinaryState::Finalized;
    size = s->size;
  }
  // The size goes first: a reader that sees Finalized (acquire) sees its size.
  published_size_.store(size, std::memory_order_relaxed);
  published_state_.store(state, std::memory_order_release);
}

}  // namespace velmora::cache
