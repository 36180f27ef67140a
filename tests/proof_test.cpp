// The copy's proofs (client/src/proof.c, which the audit module shares), on
// copies crafted from the test plugins, one for each refusal: each must be
// refused with its own reason, and the plugin itself must pass.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "../client/src/proof.h"
#include "support/elf_image.hpp"
#include "support/fds.hpp"

namespace velmora::test {
namespace {

std::string bytes_of(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::string bytes = fd >= 0 ? contents_of(fd) : "";
  if (fd >= 0) ::close(fd);
  return bytes;
}

long read_bytes(void* ctx, void* buffer, unsigned long n, long long offset) {
  const auto* bytes = static_cast<const std::string*>(ctx);
  if (offset < 0 || static_cast<unsigned long long>(offset) >= bytes->size()) return 0;
  n = std::min<unsigned long>(n, bytes->size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes->data() + offset, n);
  return static_cast<long>(n);
}

// One object's bytes, read by the proofs.
struct Object {
  explicit Object(std::string contents) : bytes(std::move(contents)), io{read_bytes, &bytes} {}
  Object(const Object&) = delete;

  // proof_read's reason, or "" when it passed.
  std::string read() {
    const char* reason = nullptr;
    return proof_read(&io, bytes.size(), &object, &reason) == PROOF_OK ? "" : reason;
  }

  std::string bytes;
  proof_io io;
  proof_object object{};
};

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(Proof, SealsMustHoldAllFour) {
  constexpr unsigned kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  const char* reason = nullptr;
  EXPECT_EQ(proof_seals(kAll, &reason), PROOF_OK);
  EXPECT_EQ(proof_seals(kAll | F_SEAL_FUTURE_WRITE, &reason), PROOF_OK);
  for (unsigned missing : {F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL}) {
    SCOPED_TRACE("without seal " + std::to_string(missing));
    reason = nullptr;
    EXPECT_EQ(proof_seals(kAll & ~missing, &reason), PROOF_REFUSED);
    EXPECT_STREQ(reason, "the copy is not sealed against writing, shrinking, growing and sealing");
  }
}

// Headers that would have the loader map what the copy does not hold, or
// that lie about where they end (an offset and a length whose sum wraps
// past 2^64 looks small).
TEST(Proof, HeadersBeyondTheCopyAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ElfImage&)> craft;
    const char* reason;
  };
  const Case cases[] = {
      {"a loadable segment with more in the file than in memory",
       [](ElfImage& e) { e.segment(PT_LOAD, 3).p_memsz = e.segment(PT_LOAD, 3).p_filesz - 1; },
       "a loadable segment lies beyond the copy's end"},
      {"a loadable segment whose end wraps",
       [](ElfImage& e) {
         auto& load = e.segment(PT_LOAD, 1);
         load.p_filesz = kMax - load.p_offset + 2;
         load.p_memsz = kMax;
       },
       "a loadable segment lies beyond the copy's end"},
      {"a dynamic section whose end wraps",
       [](ElfImage& e) { e.segment(PT_DYNAMIC).p_filesz = kMax - e.segment(PT_DYNAMIC).p_offset + 2; },
       "the dynamic section lies beyond the copy's end"},
      {"program headers whose end wraps", [](ElfImage& e) { e.header().e_phoff = kMax - 8; },
       "the copy's program headers lie beyond its end"},
      {"a note segment whose end wraps",
       [](ElfImage& e) { e.segment(PT_NOTE).p_filesz = kMax - e.segment(PT_NOTE).p_offset + 2; },
       "a note segment lies beyond the copy's end"},
      {"a note longer than its segment", [](ElfImage& e) { e.segment(PT_NOTE).p_filesz = 20; },
       "a note lies beyond its segment"},
      {"a build ID longer than any", [](ElfImage& e) {
         // The descriptor's size, in a segment grown to hold it.
         auto* note = reinterpret_cast<Elf64_Nhdr*>(&e.bytes()[e.segment(PT_NOTE).p_offset]);
         note->n_descsz = 68;
         e.segment(PT_NOTE).p_filesz = 16 + 68;
       },
       "the build ID is empty or too long"},
  };
  Object plugin(bytes_of(VELMORA_TEST_PLUGIN_42));
  ASSERT_EQ(plugin.read(), "");
  ASSERT_EQ(plugin.object.build_id_size, 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfImage image(plugin.bytes);
    c.craft(image);
    Object crafted(image.bytes());
    EXPECT_EQ(crafted.read(), c.reason);
  }
}

// A filter or an audit entry would have the loader load objects by names of
// the copy's own: each of the four is refused.
TEST(Proof, LoaderEntriesAreRefused) {
  const std::string plugin = bytes_of(VELMORA_TEST_PLUGIN_42);
  for (Elf64_Sxword tag : {DT_FILTER, DT_AUXILIARY, DT_AUDIT, DT_DEPAUDIT}) {
    SCOPED_TRACE("tag " + std::to_string(tag));
    ElfImage image(plugin);
    image.entry(DT_FINI).d_tag = tag;
    image.entry(tag).d_un.d_val = image.entry(DT_SONAME).d_un.d_val;  // a name the copy holds
    Object crafted(image.bytes());
    ASSERT_EQ(crafted.read(), "");
    const char* reason = nullptr;
    EXPECT_EQ(proof_no_loader_entries(&crafted.object, &reason), PROOF_REFUSED);
    EXPECT_STREQ(reason, "the copy names filters or audit modules (DT_FILTER, DT_AUXILIARY, DT_AUDIT, DT_DEPAUDIT)");
  }
  Object untouched(plugin);
  ASSERT_EQ(untouched.read(), "");
  const char* reason = nullptr;
  EXPECT_EQ(proof_no_loader_entries(&untouched.object, &reason), PROOF_OK);
}

// $ORIGIN is seen in DT_RPATH as in DT_RUNPATH (the check after it must
// know, since DT_RPATH passes on to the needed libraries' own searches).
TEST(Proof, OriginInRpathIsSeen) {
  const std::string plugin = bytes_of(VELMORA_TEST_PLUGIN_ORIGIN);
  Object runpath(plugin);
  ASSERT_EQ(runpath.read(), "");
  EXPECT_EQ(runpath.object.uses_origin, 1);
  ElfImage image(plugin);
  image.entry(DT_RUNPATH).d_tag = DT_RPATH;
  Object rpath(image.bytes());
  ASSERT_EQ(rpath.read(), "");
  EXPECT_EQ(rpath.object.runpath, PROOF_NO_STRING);
  EXPECT_NE(rpath.object.rpath, PROOF_NO_STRING);
  EXPECT_EQ(rpath.object.uses_origin, 1);
}

// Sonames are compared whole: one that is a prefix of the other
// ("libfoo.so" against "libfoo.so.1") differs, either way round.
TEST(Proof, SonameThatIsAPrefixDiffers) {
  const std::string plugin = bytes_of(VELMORA_TEST_PLUGIN_42);
  ElfImage image(plugin);
  char* soname = image.string(DT_SONAME);
  ASSERT_STREQ(soname, "libvelmora_test_plugin.so");
  soname[std::strlen("libvelmora_test_plugin")] = '\0';
  Object whole(plugin), prefix(image.bytes()), same(plugin);
  ASSERT_EQ(whole.read(), "");
  ASSERT_EQ(prefix.read(), "");
  ASSERT_EQ(same.read(), "");
  const char* reason = nullptr;
  EXPECT_EQ(proof_same_soname(&whole.io, &whole.object, &same.io, &same.object, &reason), PROOF_OK);
  EXPECT_EQ(proof_same_soname(&prefix.io, &prefix.object, &whole.io, &whole.object, &reason), PROOF_REFUSED);
  EXPECT_STREQ(reason, "the copy's DT_SONAME is not the library's");
  reason = nullptr;
  EXPECT_EQ(proof_same_soname(&whole.io, &whole.object, &prefix.io, &prefix.object, &reason), PROOF_REFUSED);
  EXPECT_STREQ(reason, "the copy's DT_SONAME is not the library's");
}

// The copy carries its library's build ID: another build's, one changed in
// a byte, or none is refused, and so is any copy of a library without one.
TEST(Proof, BuildIdMustBeTheLibrarys) {
  const std::string file = bytes_of(VELMORA_TEST_PLUGIN_7);
  ElfImage flipped(bytes_of(VELMORA_TEST_PLUGIN_42));
  flipped.bytes()[flipped.build_id_offset() + 19] ^= 1;
  struct Case {
    const char* name;
    std::string copy, file;
    const char* reason;  // nullptr: proven
  };
  const Case cases[] = {
      {"another build of the same source, the same build ID", bytes_of(VELMORA_TEST_PLUGIN_42), file, nullptr},
      {"another library", bytes_of(VELMORA_TEST_PLUGIN_OTHER), file, "the copy's build ID is not the library's"},
      {"one byte of it changed", flipped.bytes(), file, "the copy's build ID is not the library's"},
      {"a copy without one", bytes_of(VELMORA_TEST_PLUGIN_NO_BUILD_ID), file, "the copy's build ID is not the library's"},
      {"a library without one", bytes_of(VELMORA_TEST_PLUGIN_42), bytes_of(VELMORA_TEST_PLUGIN_NO_BUILD_ID),
       "the library has no build ID (NT_GNU_BUILD_ID) to prove its copy by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object copy(c.copy), library(c.file);
    ASSERT_EQ(copy.read(), "");
    ASSERT_EQ(library.read(), "");
    // Both ways: the two files read, and the library's build ID read once
    // beforehand (as velmora_dlopen keeps it).
    unsigned char id[PROOF_BUILD_ID_MAX];
    const unsigned size = proof_build_id(&library.io, &library.object, id);
    for (bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "the library's build ID kept" : "both read");
      const char* reason = nullptr;
      const int rc = kept ? proof_build_id_is(&copy.io, &copy.object, id, size, &reason)
                          : proof_same_build_id(&copy.io, &copy.object, &library.io, &library.object, &reason);
      if (c.reason) {
        EXPECT_EQ(rc, PROOF_REFUSED);
        EXPECT_STREQ(reason, c.reason);
      } else {
        EXPECT_EQ(rc, PROOF_OK) << reason;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::test
