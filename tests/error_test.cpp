// Error values: the one-line and diagnostic forms, and the descriptor owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "fd.hpp"
#include "support/fds.hpp"

namespace velmora {
namespace {

TEST(Error, SystemErrorTextHasTheNumber) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Broken pipe (os error 32)");
  EXPECT_EQ(Error::from_errno(EISDIR).os_error(), EISDIR);
  // An Error built from text alone has no errno, so the number is absent rather than 0.
  EXPECT_EQ(Error("plain").os_error(), std::nullopt);
}

TEST(Error, CauseIsKeptButNotInTheMessage) {
  Error error("Received invalid request", Error("Unknown message tag: 7"));
  EXPECT_EQ(error.message(), "Received invalid request");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "Unknown message tag: 7");
  EXPECT_EQ(error.diagnostic(),
            "Received invalid request\n    caused by: Unknown message tag: 7");
}

TEST(Error, DiagnosticOfASystemErrorShowsNumberKindAndText) {
  EXPECT_EQ(Error::from_errno(EISDIR).diagnostic(), "system error 21 (EISDIR): Is a directory");
}

Result<int> half(int n) {
  if (n % 2) return fail("odd");
  return n / 2;
}

Result<int> quarter(int n) {
  // On failure the macro returns half's error from quarter at once, so h only ever holds a value.
  int h = VELMORA_TRY(half(n));
  return VELMORA_TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) succeeds with 3, then half(3) fails, so this covers the macro inside the return
  // expression.
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

TEST(Fd, ClosesOnDestructionAndMoveAssignment) {
  std::size_t before = test::open_fd_count();
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd a(raw);
    Fd b = std::move(a);
    // Were a still valid, its destructor would close the same number a second time.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    // The right side is opened while raw is still open, so it gets a different number and the next
    // check cannot mistake it for raw.
    b = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // closes raw
    EXPECT_FALSE(test::fd_is_open(raw));
    // Only the replacement held by b is left over the starting count.
    EXPECT_EQ(test::open_fd_count(), before + 1);
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(Fd, ReleaseGivesUpOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { Fd a(raw); EXPECT_EQ(a.release(), raw); }
  // The Fd is already destroyed here, so closing raw falls to the test.
  EXPECT_TRUE(test::fd_is_open(raw));
  ::close(raw);
}

}  // namespace
}  // namespace velmora
