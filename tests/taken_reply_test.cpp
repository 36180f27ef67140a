// UnreadReplies: a held connection keeps its slot until the peer has taken
// what was sent, whatever the peer sends meanwhile, and one thread watches
// every held connection.
#include "connection/session/taken_reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "connection/log_limits/session_warning.hpp"
#include "log.hpp"
#include "statistics.hpp"
#include "support/fds.hpp"

namespace velmora::connection {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 1000;

// Waits, boundedly, for `done`, which is called until it first holds (it
// may act); whether it came.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// A connection with one reply sent and not read: the daemon's end, held,
// and the peer's.
struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = ends[0];
    peer = ends[1];
    const std::uint8_t reply[] = {2};
    const int fds[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    EXPECT_EQ(test::send_with_fds(ours, reply, fds, 0), 1);
    ::close(fds[0]);
  }
  int ours;
  int peer;
};

class Held : public ::testing::Test {
 protected:
  // Holds `pair`'s end on a thread of its own; set `returned` once hold()
  // came back.
  std::thread hold(Pair& pair, std::atomic<bool>& returned) { return hold(pair, returned, replies_); }
  std::thread hold(Pair& pair, std::atomic<bool>& returned, UnreadReplies& replies, uid_t uid = kUser) {
    auto slot = users_.admit(uid);
    EXPECT_TRUE(slot);
    return std::thread([&replies, fd = pair.ours, slot = std::move(*slot), &returned]() mutable {
      replies.hold(socket::Connection(Fd(fd)), std::move(slot));
      returned = true;
    });
  }
  bool peer_sees_the_end(int peer) {
    char byte;
    return ::recv(peer, &byte, 1, 0) == 0;
  }
  // The reply left unread in the peer's queue, then the end of the stream:
  // the connection was withdrawn.
  bool peer_sees_the_reply_then_the_end(int peer) {
    test::Received reply = test::receive_with_fds(peer);
    test::close_all(reply.fds);
    return reply.result == 1 && peer_sees_the_end(peer);
  }

  UserLimit users_{8};
  Counters counters_;
  UnreadReplies replies_{&counters_};
};

TEST_F(Held, SlotGoesBackWhenThePeerReadsThenTheConnectionCloses) {
  Pair first, second;
  std::atomic<bool> first_returned = false, second_returned = false;
  std::thread watcher = hold(first, first_returned);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  // A second held connection does not keep its caller: the first one's
  // thread watches both.
  std::thread second_caller = hold(second, second_returned);
  ASSERT_TRUE(eventually([&] { return second_returned.load(); }));
  second_caller.join();
  EXPECT_EQ(users_.count(kUser), 2u);
  EXPECT_EQ(counters_.unread, 2u);
  EXPECT_FALSE(first_returned);

  test::Received reply = test::receive_with_fds(second.peer);
  ASSERT_EQ(reply.result, 1);
  test::close_all(reply.fds);
  ASSERT_TRUE(eventually([&] { return users_.count(kUser) == 1; }));
  EXPECT_TRUE(peer_sees_the_end(second.peer));

  // The first one's peer closes without reading: that frees the reply too,
  // and the watching thread, with nothing left, returns.
  ::close(first.peer);
  ASSERT_TRUE(eventually([&] { return first_returned.load(); }));
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(counters_.unread, 0u);
  ::close(second.peer);
}

// A client sends nothing after its Request: the first message that comes
// ends the connection. It is read and its descriptors closed, the peer's
// next sends fail, and the peer still finds its reply, then the end. A set
// that does not withdraw keeps the slot until the reply is taken.
TEST_F(Held, FirstMessageAfterTheRequestEndsTheConnection) {
  const std::size_t before = test::open_fd_count();
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::uint8_t byte[] = {0};
  const int fds[] = {null, null, null};
  ASSERT_EQ(test::send_with_fds(pair.peer, byte, fds, MSG_NOSIGNAL), 1);
  ::close(null);
  // The flood that would follow is refused by the kernel, not read.
  ASSERT_TRUE(eventually([&] {
    char data[4096] = {};
    return ::send(pair.peer, data, sizeof data, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
  }));
  EXPECT_EQ(users_.count(kUser), 1u) << "a set that does not withdraw keeps the slot until the reply is taken";
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(pair.peer));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(counters_.withdrawn, 0u);
  ::close(pair.peer);
  EXPECT_EQ(test::open_fd_count(), before);
}

// The peer's own end sent back, after which the peer lets go of it: it is
// read and closed, and nothing then holds the reply.
TEST_F(Held, OwnEndSentBackFreesTheReply) {
  const std::size_t before = test::open_fd_count();
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  const std::uint8_t byte[] = {0};
  const int own[] = {pair.peer};
  ASSERT_EQ(test::send_with_fds(pair.peer, byte, own, MSG_NOSIGNAL), 1);
  ::close(pair.peer);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(test::open_fd_count(), before);
}

// With withdrawal, the first message after the Request withdraws the reply
// at once: the slot goes back before the peer has read anything, whatever
// the peer goes on sending.
TEST_F(Held, FirstMessageAfterTheRequestWithdrawsTheReplyAtOnce) {
  UnreadReplies withdrawing(&counters_, std::chrono::hours(1));
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned, withdrawing);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  char data[65536] = {};
  ASSERT_GT(::send(pair.peer, data, sizeof data, MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  ASSERT_TRUE(eventually([&] { return users_.count(kUser) == 0; })) << "the flooding peer kept its slot";
  EXPECT_EQ(counters_.withdrawn, 1u);
  EXPECT_EQ(counters_.unread, 0u);
  EXPECT_EQ(withdrawing.withdrawn_held(kUser), 1u) << "watched until the peer takes it";
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(pair.peer));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(withdrawing.withdrawn_held(), 0u);
  ::close(pair.peer);
}

// A set that withdraws gives up a reply left unread past its bound: the
// slot goes back and the connection is shut down, counted as withdrawn; the
// set watches it until the peer has taken the reply.
TEST_F(Held, ReplyLeftUnreadPastTheBoundIsWithdrawn) {
  UnreadReplies withdrawing(&counters_, 200ms);
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned, withdrawing);
  ASSERT_TRUE(eventually([&] { return counters_.withdrawn == 1; }));
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(counters_.unread, 0u);
  EXPECT_EQ(withdrawing.withdrawn_held(), 1u);
  EXPECT_FALSE(returned) << "the withdrawn reply is still watched";
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(pair.peer));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(withdrawing.withdrawn_held(), 0u);
  ::close(pair.peer);
}

// A held reply gives its served place back at once (its session's thread
// may end): with one served place, another user is admitted while the
// reply is still unread.
TEST_F(Held, HeldReplyGivesItsServedPlaceBack) {
  UserLimit one_thread(8, 100, 1);
  UnreadReplies replies(&counters_);
  Pair pair;
  auto slot = one_thread.admit(kUser);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(one_thread.admit(2000)) << "the one served place is taken";
  std::thread watcher([&, fd = pair.ours, slot = std::move(*slot)]() mutable {
    replies.hold(socket::Connection(Fd(fd)), std::move(slot));
  });
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  EXPECT_TRUE(eventually([&] { return one_thread.admit(2000).has_value(); })) << "the held reply kept its served place";
  EXPECT_EQ(one_thread.count(kUser), 1u) << "but not its place in the total";
  ::close(pair.peer);
  watcher.join();
  EXPECT_EQ(one_thread.count(kUser), 0u);
}

// How many more looks at a queue report it unread before the real answer
// is given (the kernel's own count, which it takes off just after it
// signals the read).
std::atomic<int> g_lagging_looks{0};
bool lagging_probe(int socket) noexcept {
  if (g_lagging_looks.fetch_sub(1) > 0) return true;
  int unread = 0;
  return ::ioctl(socket, SIOCOUTQ, &unread) == 0 && unread > 0;
}

// A reply whose read the kernel signals before its count reaches zero is
// looked at again after 1, 10 and 100 ms: here three looks still see it,
// and the fourth gives the slot back, long before any bound.
TEST_F(Held, ReplyStillCountedAtItsEventIsLookedAtAgainThreeTimes) {
  UnreadReplies replies(&counters_, std::nullopt, UnreadReplies::kDefaultWithdrawals, &lagging_probe);
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned, replies);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  // The looks that follow the hold itself are over.
  std::this_thread::sleep_for(300ms);
  g_lagging_looks = 3;
  test::Received reply = test::receive_with_fds(pair.peer);
  test::close_all(reply.fds);
  ASSERT_EQ(reply.result, 1);
  const bool given_back = eventually([&] { return returned.load(); });
  EXPECT_TRUE(given_back) << "the slot stayed after the third look again";
  ::close(pair.peer);  // else the peer's close lets the watcher go
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
}

// Withdrawn replies still watched are bounded: at most `total` in all and
// `per_user` of one user withdrawn at their bound; a user at its share keeps
// its other replies with their slots and is told to be refused; a full
// total withdraws nothing, even to make room, until a peer takes one.
TEST_F(Held, WithdrawnRepliesAreBoundedInAllAndForEachUser) {
  constexpr uid_t kOther = 2000;
  UnreadReplies withdrawing(&counters_, 200ms, UnreadReplies::Withdrawals{.total = 2, .per_user = 1});
  Pair first, second, other;
  std::atomic<bool> first_returned = false, second_returned = false, other_returned = false;
  std::thread watcher = hold(first, first_returned, withdrawing);
  std::thread second_caller = hold(second, second_returned, withdrawing);
  std::thread other_caller = hold(other, other_returned, withdrawing, kOther);
  ASSERT_TRUE(eventually([&] { return counters_.withdrawn == 2; }));
  EXPECT_EQ(withdrawing.withdrawn_held(), 2u);
  EXPECT_EQ(withdrawing.withdrawn_held(kUser), 1u);
  EXPECT_EQ(withdrawing.withdrawn_held(kOther), 1u);
  EXPECT_TRUE(withdrawing.holds_its_share(kUser));
  EXPECT_FALSE(withdrawing.holds_its_share(0)) << "root is never refused";
  EXPECT_EQ(users_.count(kUser), 1u) << "the user at its share keeps its other reply's slot";
  EXPECT_EQ(counters_.unread, 1u);
  EXPECT_FALSE(withdrawing.withdraw_oldest(3000)) << "the total is full";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(counters_.withdrawn, 2u) << "withdrawn past the bounds";

  // The other user takes its reply: its withdrawn one is no longer
  // watched, and room is made again (from the user at its share).
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(other.peer));
  ASSERT_TRUE(eventually([&] { return withdrawing.withdrawn_held() == 1; }));
  EXPECT_FALSE(withdrawing.holds_its_share(kOther));
  // The one reply held is passed over while the watcher looks at it (it
  // does each time the reply is held on at the bound, every 200 ms).
  EXPECT_TRUE(eventually([&] { return withdrawing.withdraw_oldest(3000); }));
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(withdrawing.withdrawn_held(kUser), 2u);
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(first.peer));
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(second.peer));
  ASSERT_TRUE(eventually([&] { return first_returned && second_returned && other_returned; }));
  watcher.join();
  second_caller.join();
  other_caller.join();
  EXPECT_EQ(withdrawing.withdrawn_held(), 0u);
  for (const Pair* pair : {&first, &second, &other}) ::close(pair->peer);
}

// withdraw_oldest gives up the reply held longest and leaves the others;
// a set made without a bound withdraws nothing.
TEST_F(Held, WithdrawOldestGivesUpTheFirstHeld) {
  UnreadReplies withdrawing(&counters_, std::chrono::hours(1));
  Pair first, second;
  std::atomic<bool> first_returned = false, second_returned = false;
  std::thread watcher = hold(first, first_returned, withdrawing);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));
  std::thread second_caller = hold(second, second_returned, withdrawing);
  ASSERT_TRUE(eventually([&] { return second_returned.load(); }));
  second_caller.join();

  EXPECT_FALSE(replies_.withdraw_oldest(2000)) << "a set without a bound";
  ASSERT_TRUE(withdrawing.withdraw_oldest(2000));
  EXPECT_EQ(users_.count(kUser), 1u);
  EXPECT_EQ(counters_.withdrawn, 1u);
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(first.peer));
  EXPECT_FALSE(first_returned) << "the watcher goes on with the second";

  ASSERT_TRUE(withdrawing.withdraw_oldest(2000));
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(second.peer));
  ASSERT_TRUE(eventually([&] { return first_returned.load(); }));
  watcher.join();
  EXPECT_FALSE(withdrawing.withdraw_oldest(2000)) << "none left";
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(counters_.unread, 0u);
  EXPECT_EQ(counters_.withdrawn, 2u);
  ::close(first.peer);
  ::close(second.peer);
}

// Each kind of warning has a limit of its own: a flood of one leaves the
// others' lines whole.
TEST(SessionWarnings, EachKindHasALimitOfItsOwn) {
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  log::install(log::Filter::parse("warn"), log_pipe[1]);
  for (int i = 0; i < 200; ++i)
    warn_session(SessionWarning::HandlerFailed, kUser, [] { return std::string("Client handler failed: flood"); });
  warn_session(SessionWarning::NotAllowedToInitialize, kUser, [] { return std::string("not allowed, once"); });
  warn_session(SessionWarning::ThreadNotStarted, kUser, [] { return std::string("Could not start a client thread: once"); });
  warn_session(SessionWarning::ReplyWithdrawn, kUser, [] { return std::string("Withdrew an unread reply: once"); });
  log::install(log::Filter::parse("off"), STDERR_FILENO);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(log_pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  std::size_t flood = 0;
  for (std::size_t at = 0; (at = text.find("flood", at)) != std::string::npos; ++at) ++flood;
  EXPECT_LE(flood, static_cast<std::size_t>(kSessionWarningBurst + 1)) << text;
  EXPECT_NE(text.find("not allowed, once"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not start a client thread: once"), std::string::npos) << text;
  EXPECT_NE(text.find("Withdrew an unread reply: once"), std::string::npos) << text;
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);
}

}  // namespace
}  // namespace velmora::connection
