// UnreadReplies: a held connection keeps its slot until the peer has taken
// what was sent, whatever the peer sends meanwhile, and one thread watches
// every held connection.
#include "connection/session/taken_reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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

// Waits, boundedly, for `done`; whether it came.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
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
  std::thread hold(Pair& pair, std::atomic<bool>& returned, UnreadReplies& replies) {
    auto slot = users_.admit(kUser);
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

// Whatever comes after the Request is read and its descriptors closed: a
// flood of messages with descriptors, then the peer's own end, after which
// the peer lets go of it. Nothing then holds the reply.
TEST_F(Held, WhatThePeerSendsIsClosedAndItsOwnEndFreesTheReply) {
  const std::size_t before = test::open_fd_count();
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned);
  ASSERT_TRUE(eventually([&] { return counters_.unread == 1; }));

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::uint8_t byte[] = {0};
  const int fds[] = {null, null, null};
  for (int i = 0; i < 500; ++i) ASSERT_EQ(test::send_with_fds(pair.peer, byte, fds, 0), 1) << i;
  ::close(null);
  const int own[] = {pair.peer};
  ASSERT_EQ(test::send_with_fds(pair.peer, byte, own, 0), 1);
  ::close(pair.peer);

  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(test::open_fd_count(), before);
}

// A set that withdraws gives up a reply left unread past its bound: the
// slot goes back and the connection is closed, counted as withdrawn.
TEST_F(Held, ReplyLeftUnreadPastTheBoundIsWithdrawn) {
  UnreadReplies withdrawing(&counters_, 200ms);
  Pair pair;
  std::atomic<bool> returned = false;
  std::thread watcher = hold(pair, returned, withdrawing);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  watcher.join();
  EXPECT_EQ(users_.count(kUser), 0u);
  EXPECT_EQ(counters_.unread, 0u);
  EXPECT_EQ(counters_.withdrawn, 1u);
  EXPECT_TRUE(peer_sees_the_reply_then_the_end(pair.peer));
  ::close(pair.peer);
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
    warn_session(SessionWarning::HandlerFailed, [] { return std::string("Client handler failed: flood"); });
  warn_session(SessionWarning::NotAllowedToInitialize, [] { return std::string("not allowed, once"); });
  warn_session(SessionWarning::ThreadNotStarted, [] { return std::string("Could not start a client thread: once"); });
  warn_session(SessionWarning::ReplyWithdrawn, [] { return std::string("Withdrew an unread reply: once"); });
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
