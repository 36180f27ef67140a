// CachedBinary: the sealable memory file of one prepared copy, its three
// states, the accessors' answers in each, and the published snapshot.
#include "cache/cached_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache/key.hpp"
#include "support/descriptor_limit.hpp"
#include "support/fds.hpp"

namespace velmora::cache {
namespace {

// Both fields are nonzero and differ, so a lost or swapped field would fail the comparisons with
// this value.
constexpr ModTime kTime{1700000000, 123456789};

// Returns a null handle after recording a non-fatal failure, because ASSERT_* cannot be used in a
// function that returns a value. Callers must check the handle with ASSERT_TRUE before using it.
SharedBinary make_binary(ModTime modified = kTime) {
  auto binary = CachedBinary::create(modified);
  if (!binary) ADD_FAILURE() << "create: " << binary.error().message();
  return binary ? *binary : nullptr;
}

// The number is borrowed: the binary still owns the descriptor, so tests must not close it. The
// reader is a temporary that is gone by the end of the statement, so it does not overlap a later
// write().
int lent_fd(const SharedBinary& binary) { return binary->read()->file_descriptor().value(); }

// Fills the memory file as a client would: `length` bytes of 'x'.
void fill(int fd, std::size_t length) {
  std::string content(length, 'x');
  // A failed ASSERT here leaves only this helper, not the calling test. A length of 0 passes too,
  // since write then returns 0.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(length));
}

// The message of a failed result, or a marker that it did not fail.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "<no error>" : result.error().message();
}

std::string link_target(int fd) {
  char buffer[PATH_MAX] = {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the string is built from the returned count. A failed call
  // gives an empty string, which matches no expected target.
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Key, TextForm) {
  struct Case {
    Key key;
    const char* text;
  };
  static constexpr Case kCases[] = {
      {{0, 0}, "Key { dev: 0, ino: 0 }"},
      {{259, 786}, "Key { dev: 259, ino: 786 }"},
      {{UINT64_MAX, 1}, "Key { dev: 18446744073709551615, ino: 1 }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.key), c.text);
  }
}

// Dense inodes on a few devices, the shape of real keys, with the fields
// swapped too: equal keys hash alike and no two of these collide.
TEST(Key, HashSpreadsBothFields) {
  std::hash<Key> hash;
  EXPECT_EQ(hash(Key{259, 786}), hash(Key{259, 786}));
  std::unordered_set<std::size_t> seen;
  // Combining the fields too simply would fail here: dev ^ ino gives only 64 distinct values over
  // this grid, and dev + ino only 127, against the 4096 required.
  for (std::uint64_t dev = 0; dev < 64; ++dev)
    for (std::uint64_t ino = 0; ino < 64; ++ino) seen.insert(hash(Key{dev, ino}));
  EXPECT_EQ(seen.size(), 64u * 64u);
  EXPECT_NE(hash(Key{1, 2}), hash(Key{2, 1}));
}

TEST(CachedBinary, NewBinaryLendsAnUnsealedMemoryFileAndIsNotInitialized) {
  auto binary = make_binary();
  ASSERT_TRUE(binary);
  auto reader = binary->read();

  auto fd = reader->file_descriptor();
  ASSERT_TRUE(fd) << error_of(fd);
  // The kernel builds this text from the name given to memfd_create; "(deleted)" appears because
  // the file has no directory entry.
  EXPECT_EQ(link_target(*fd), "/memfd:backing_file (deleted)");
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << "must not be close-on-exec";
  // Without MFD_ALLOW_SEALING the kernel would report F_SEAL_SEAL here, so zero proves both halves
  // of the message.
  EXPECT_EQ(::fcntl(*fd, F_GET_SEALS), 0) << "sealing allowed, nothing sealed yet";
  EXPECT_EQ(reader->file_descriptor().value(), *fd) << "lent, not duplicated";

  EXPECT_EQ(error_of(reader->reloc_list_offset()), "Binary is not initialized");
  EXPECT_EQ(error_of(reader->size()), "Binary is not initialized");
  // Unlike the offset and size, the modification time is known from creation and needs no
  // finalize.
  ASSERT_TRUE(reader->modified());
  EXPECT_EQ(*reader->modified(), kTime);
}

TEST(CachedBinary, CreationFailsWhenNoDescriptorIsLeft) {
  std::size_t before = test::open_fd_count();
  // Declared outside the limited scope so the result outlives it. The placeholder's message
  // differs from the expected one, so it cannot pass for the real error.
  Result<SharedBinary> binary = fail("not run");
  {
    test::NoNewDescriptors limit;
    binary = CachedBinary::create(kTime);
  }
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "memfd_create error");
  ASSERT_NE(binary.error().cause(), nullptr);
  EXPECT_EQ(binary.error().cause()->message(), "Too many open files (os error 24)");
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(CachedBinary, FinalizeRecordsOffsetAndSealedSize) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t offset;
  };
  // The offset is recorded without a check against the file: 100 bytes with an offset of 2^40
  // still finalizes. UINT64_MAX is accepted as well, so it is not reserved as a "no offset"
  // marker.
  static constexpr Case kCases[] = {
      {"empty file", 0, 0},
      {"offset inside", 8192, 4096},
      {"offset beyond the end", 100, 1ULL << 40},
      {"largest offset", 1, UINT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto binary = make_binary();
    ASSERT_TRUE(binary);
    int fd = lent_fd(binary);
    fill(fd, c.length);

    auto writer = binary->write();
    auto done = writer->finalize(c.offset);
    ASSERT_TRUE(done) << error_of(done);
    EXPECT_EQ(writer->file_descriptor().value(), fd);
    EXPECT_EQ(writer->reloc_list_offset().value(), c.offset);
    EXPECT_EQ(writer->size().value(), c.length);
    EXPECT_EQ(writer->modified().value(), kTime);
  }
}

TEST(CachedBinary, SecondFinalizeFailsAndKeepsTheFirst) {
  auto binary = make_binary();
  ASSERT_TRUE(binary);
  int fd = lent_fd(binary);
  fill(fd, 10);
  auto writer = binary->write();
  ASSERT_TRUE(writer->finalize(7));

  // The rejected call passes 99, so the 7 read back below shows that it changed nothing.
  EXPECT_EQ(error_of(writer->finalize(99)), "Cannot finalize an already finalized binary");
  EXPECT_EQ(writer->file_descriptor().value(), fd);
  EXPECT_EQ(writer->reloc_list_offset().value(), 7u);
  EXPECT_EQ(writer->size().value(), 10u);
  EXPECT_EQ(binary->unlocked().published_state(), BinaryState::Finalized);
}

// A writable shared mapping left open makes the kernel refuse F_SEAL_WRITE.
TEST(CachedBinary, RefusedSealingLeavesTheBinaryInvalidAndClosesTheFile) {
  auto binary = make_binary();
  ASSERT_TRUE(binary);
  int fd = lent_fd(binary);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Counted after mmap, which keeps no descriptor of its own. The count includes the memory file,
  // so closing it must lower the count by exactly one even while the mapping lives on.
  std::size_t before = test::open_fd_count();

  auto writer = binary->write();
  auto done = writer->finalize(0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "F_ADD_SEALS error");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_EQ(done.error().cause()->os_error(), EBUSY);
  EXPECT_EQ(test::open_fd_count(), before - 1) << "the memory file must be closed";

  // From here on the number in fd is stale and must not be used. Even the modification time,
  // readable before finalize, is now refused.
  EXPECT_EQ(error_of(writer->file_descriptor()), "Binary is invalid");
  EXPECT_EQ(error_of(writer->reloc_list_offset()), "Binary is invalid");
  EXPECT_EQ(error_of(writer->size()), "Binary is invalid");
  EXPECT_EQ(error_of(writer->modified()), "Binary is invalid");
  // An Invalid binary gives the same message as a Finalized one: finalize gets one attempt, and a
  // failed one cannot be retried.
  EXPECT_EQ(error_of(writer->finalize(0)), "Cannot finalize an already finalized binary");
  EXPECT_EQ(binary->unlocked().published_state(), BinaryState::Invalid);
  ::munmap(mapping, 4096);
}

TEST(CachedBinary, SealedFileRefusesChangesButMapsReadOnly) {
  auto binary = make_binary();
  ASSERT_TRUE(binary);
  int fd = lent_fd(binary);
  fill(fd, 8192);
  // The writer is a temporary, released before the read() at the end of this test.
  ASSERT_TRUE(binary->write()->finalize(0));

  // The four seals together: F_SEAL_SEAL (1), F_SEAL_SHRINK (2), F_SEAL_GROW (4) and F_SEAL_WRITE
  // (8).
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), 0xF);
  EXPECT_EQ(::pwrite(fd, "y", 1, 0), -1) << "write";
  EXPECT_EQ(::pwrite(fd, "y", 1, 8192), -1) << "write past the end";
  EXPECT_EQ(::ftruncate(fd, 4096), -1) << "shrink";
  EXPECT_EQ(::ftruncate(fd, 16384), -1) << "grow";
  // F_SEAL_SEAL blocks this one: it forbids adding even a seal that is not yet set.
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1) << "further seal";
  EXPECT_EQ(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);

  void* mapping = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Index 8191 is the last byte written, so the mapping covers the full content.
  EXPECT_EQ(static_cast<const char*>(mapping)[8191], 'x');
  ::munmap(mapping, 8192);
  EXPECT_EQ(binary->read()->size().value(), 8192u);
}

TEST(CachedBinary, LastHandleClosesTheMemoryFile) {
  for (bool finalized : {false, true}) {
    SCOPED_TRACE(finalized ? "Finalized" : "Uninitialized");
    std::size_t before = test::open_fd_count();
    auto binary = make_binary();
    ASSERT_TRUE(binary);
    if (finalized) {
      ASSERT_TRUE(binary->write()->finalize(0));
    }
    // Copying the handle shares one binary and opens nothing, so the count stays at one above the
    // start.
    SharedBinary other = binary;
    EXPECT_EQ(test::open_fd_count(), before + 1);
    binary.reset();
    EXPECT_EQ(test::open_fd_count(), before + 1) << "another handle still holds it";
    other.reset();
    EXPECT_EQ(test::open_fd_count(), before);
  }
}

// What the cache reads without the lock matches what the accessors say.
TEST(CachedBinary, PublishedSnapshotFollowsEveryChange) {
  struct Case {
    const char* name;
    std::size_t length;     // bytes written before finalize
    bool finalize;
    bool writable_mapping;  // makes the sealing fail
    BinaryState state;
    std::uint64_t size;
  };
  // The published size stays 0 until sealing succeeds, even with 4096 bytes already written. An
  // empty finalized file publishes 0 too, so only the state tells these rows apart.
  static constexpr Case kCases[] = {
      {"new", 4096, false, false, BinaryState::Uninitialized, 0},
      {"finalized", 4096, true, false, BinaryState::Finalized, 4096},
      {"finalized empty", 0, true, false, BinaryState::Finalized, 0},
      {"sealing refused", 4096, true, true, BinaryState::Invalid, 0},
  };
  // Differs from make_binary's default, so the check below proves that the argument was carried
  // through.
  constexpr ModTime kOther{42, 7};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto binary = make_binary(kOther);
    ASSERT_TRUE(binary);
    int fd = lent_fd(binary);
    fill(fd, c.length);
    // MAP_FAILED doubles as "nothing mapped" and decides whether munmap runs at the end of the
    // loop.
    void* mapping = MAP_FAILED;
    if (c.writable_mapping) {
      // A row that sets writable_mapping needs a nonzero length, because mmap rejects a length of
      // 0.
      mapping = ::mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(mapping, MAP_FAILED);
    }
    // The result is dropped because one row expects failure; the published state below shows the
    // outcome.
    if (c.finalize) (void)binary->write()->finalize(1);

    const CachedBinary& snapshot = binary->unlocked();
    EXPECT_EQ(snapshot.published_state(), c.state);
    EXPECT_EQ(snapshot.published_size(), c.size);
    // Holds in the Invalid row as well, where the reader's modified() would return an error.
    EXPECT_EQ(snapshot.created_modified(), kOther);
    // In the other states size() returns an error, so there is no value to compare.
    if (c.state == BinaryState::Finalized) {
      EXPECT_EQ(binary->read()->size().value(), c.size);
    }
    if (mapping != MAP_FAILED) ::munmap(mapping, c.length);
  }
}

}  // namespace
}  // namespace velmora::cache
