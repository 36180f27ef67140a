// The per-user count of connections being served, and the throttle of lines
// that clients can provoke in bulk.
#include "connection/session/user_limit.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "connection/log_limits/burst_limit.hpp"
#include "connection/log_limits/log_throttle.hpp"

namespace velmora::connection {
namespace {

using namespace std::chrono_literals;

TEST(UserLimit, AdmitsExactlyTheLimitPerUidAndNeverCapsRoot) {
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  const Case cases[] = {{"limit 8", 8}, {"limit 1", 1}, {"limit 0: no one but root", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLimit limit(c.limit);
    std::vector<UserLimit::Slot> held;
    for (std::uint64_t i = 0; i < c.limit; ++i) {
      auto slot = limit.admit(65534);
      ASSERT_TRUE(slot) << "slot " << i;
      held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(limit.admit(65534)) << "one beyond the limit";
    EXPECT_EQ(limit.count(65534), c.limit) << "a refusal is not counted";
    // Other users have counts of their own; root has none.
    if (c.limit > 0) {
      EXPECT_TRUE(limit.admit(1000));
    }
    std::vector<UserLimit::Slot> root;
    for (int i = 0; i < 100; ++i) {
      auto slot = limit.admit(0);
      ASSERT_TRUE(slot);
      root.push_back(std::move(*slot));
    }
    EXPECT_EQ(limit.count(0), 0u);
    // Each slot given back makes room for exactly one more.
    if (c.limit > 0) {
      held.pop_back();
      EXPECT_EQ(limit.count(65534), c.limit - 1);
      auto again = limit.admit(65534);
      EXPECT_TRUE(again);
      EXPECT_FALSE(limit.admit(65534));
    }
  }
}

// Users in turn take all they may of a total of 100: each gets half of what
// the others leave free, however high the per-user limit.
TEST(UserLimit, TotalLeavesEveryOtherUserASlotAndRootIsNeverCounted) {
  UserLimit limit(256, 100);
  struct Step {
    uid_t uid;
    std::uint64_t admitted;
  };
  constexpr Step kSteps[] = {{65534, 50}, {1000, 25}, {1001, 13}, {1002, 6}, {1003, 3}, {1004, 2}, {1005, 1}};
  std::vector<UserLimit::Slot> held;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.uid);
    EXPECT_EQ(limit.limit_for(step.uid), step.admitted);
    for (;;) {
      auto slot = limit.admit(step.uid);
      if (!slot) break;
      held.push_back(std::move(*slot));
    }
    EXPECT_EQ(limit.count(step.uid), step.admitted);
  }
  EXPECT_TRUE(limit.admit(0));
  EXPECT_FALSE(limit.admit(65534)) << "the first user is above its share of what is left";
  // A slot given back early makes room at once, and only once.
  UserLimit::Slot& last = held.back();
  ASSERT_TRUE(last.counted());
  last.release();
  EXPECT_FALSE(last.counted());
  last.release();
  EXPECT_EQ(limit.count(1005), 0u);
  auto again = limit.admit(1005);
  EXPECT_TRUE(again);
  EXPECT_FALSE(limit.admit(1005));
}

TEST(UserLimit, SlotsMoveAndOutliveTheirLimit) {
  std::optional<UserLimit::Slot> kept;
  {
    UserLimit limit(1);
    auto admitted = limit.admit(42);
    ASSERT_TRUE(admitted);
    std::optional<UserLimit::Slot> slot(std::move(*admitted));
    UserLimit::Slot moved(std::move(*slot));
    slot.reset();  // the moved-from slot gives nothing back
    EXPECT_EQ(limit.count(42), 1u);
    EXPECT_FALSE(limit.admit(42));
    kept.emplace(std::move(moved));
  }
  kept.reset();  // gives back into counts that the limit no longer holds
}

// Slots taken and given back by many threads at once leave every count
// exact, and no thread ever holds more than the limit.
TEST(UserLimit, CountIsExactUnderConcurrency) {
  constexpr std::uint64_t kLimit = 8;
  UserLimit limit(kLimit);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = limit.admit(77);
        if (!slot) continue;
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_EQ(limit.count(77), 0u);
}

// Served slots (with a thread) have a bound of their own; a slot whose
// session waits for its reply to be taken counts against the total only.
TEST(UserLimit, ServedSlotsHaveABoundOfTheirOwnAndWaitingOnesLeaveIt) {
  UserLimit limit(8, 100, 2);
  auto first = limit.admit(1000);
  auto second = limit.admit(1001);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limit.admit(1002)) << "a third served slot";
  EXPECT_EQ(limit.limit_for(1002), 0u) << "the refusal names what the user may hold now";
  EXPECT_EQ(limit.limit_for(1000), 1u);
  EXPECT_TRUE(limit.admit(0)) << "root is never bounded";
  first->wait();
  first->wait();  // once only
  auto third = limit.admit(1002);
  ASSERT_TRUE(third);
  EXPECT_FALSE(limit.admit(1003));
  // A waiting slot given back frees no served place; a served one does.
  first->release();
  EXPECT_FALSE(limit.admit(1003));
  second->release();
  EXPECT_TRUE(limit.admit(1003));
  EXPECT_EQ(limit.count(1000), 0u);
}

// Only a refusal for want of room in a full total can be undone by a slot that
// another user gives back: not one at the user's own configured limit, nor
// one while every served place is taken.
TEST(UserLimit, ShortOfTotalOnlyWhereAnotherUsersSlotWouldAdmit) {
  UserLimit limit(2, 2, 2);
  auto a = limit.admit(1000);
  auto b = limit.admit(1001);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.admit(1002));
  EXPECT_FALSE(limit.short_of_total(1002)) << "every served place taken";
  a->wait();
  b->wait();
  EXPECT_FALSE(limit.admit(1002));
  EXPECT_TRUE(limit.short_of_total(1002)) << "the total is full of waiting slots";
  EXPECT_FALSE(limit.short_of_total(0));
  a->release();
  EXPECT_TRUE(limit.admit(1002));

  UserLimit narrow(1, 10, 10);
  auto own = narrow.admit(1000);
  ASSERT_TRUE(own);
  EXPECT_FALSE(narrow.admit(1000));
  EXPECT_FALSE(narrow.short_of_total(1000)) << "at its own configured limit";

  // A total of 4: 1000 at its share of two, the total not full; then full,
  // with 1000 holding one.
  UserLimit halves(10, 4);
  auto first = halves.admit(1000);
  auto second = halves.admit(1000);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(halves.admit(1000));
  EXPECT_FALSE(halves.short_of_total(1000)) << "at its share of a total not full";
  second->release();
  auto others = halves.admit(1001);
  auto more = halves.admit(1001);
  auto last = halves.admit(1002);
  ASSERT_TRUE(others && more && last);
  EXPECT_FALSE(halves.admit(1000));
  EXPECT_FALSE(halves.short_of_total(1000)) << "one held: one place more would not admit it";
  EXPECT_TRUE(halves.short_of_total(1003)) << "none held";
}

// A connection's two ends; the listener's is admitted as silent.
struct Ends {
  Ends() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = ends[0];
    peer = ends[1];
  }
  ~Ends() {
    ::close(ours);
    ::close(peer);
  }
  // Whether our end was shut down: the peer reads the end of the stream.
  bool ended() const {
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
  int ours;
  int peer;
};

// When every served place is taken, a user that holds fewer slots than the
// user that holds most is admitted in place of that user's oldest silent
// connection, which is shut down and counts no more at once; a user that
// would then hold as many as that one is refused, and so is everyone where
// no connection is silent any more.
TEST(UserLimit, FullServedPlacesEndTheOldestSilentConnectionOfTheUserThatHoldsMost) {
  UserLimit limit(256, 1000, 8);
  std::vector<std::unique_ptr<Ends>> ends;
  std::vector<UserLimit::Slot> slots;
  const auto admit = [&](uid_t uid, std::optional<UserLimit::Ended>* ended = nullptr) {
    ends.push_back(std::make_unique<Ends>());
    auto slot = limit.admit(uid, ends.back()->ours, ended);
    if (slot) slots.push_back(std::move(*slot));
    return slot.has_value();
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit(2000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit(2001));
  // 2000's first was asked on: never ended for another.
  ASSERT_TRUE(slots[0].requested());

  std::optional<UserLimit::Ended> ended;
  ASSERT_TRUE(admit(1000, &ended)) << "uid 1000 holds none of a full set of served places";
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->uid, 2000u);
  EXPECT_EQ(ended->for_uid, 1000u);
  EXPECT_FALSE(ends[0]->ended()) << "a connection that sent its Request";
  EXPECT_TRUE(ends[1]->ended()) << "the oldest silent one of the user that holds most";
  EXPECT_FALSE(ends[2]->ended());
  EXPECT_FALSE(slots[1].counted());
  EXPECT_FALSE(slots[1].requested()) << "its session is told to end quietly";
  EXPECT_EQ(limit.count(2000), 4u);
  EXPECT_EQ(limit.count(1000), 1u);

  // 2000 holds 4, 2001 3, 1000 1: 1000 takes another of 2000's; then,
  // holding 2 against 3 and 3, it would hold more than the one it ends.
  ended.reset();
  ASSERT_TRUE(admit(1000, &ended));
  EXPECT_EQ(ended->uid, 2000u);
  EXPECT_EQ(limit.count(1000), 2u);
  ended.reset();
  EXPECT_FALSE(admit(1000, &ended)) << "1000 would hold more than those it ends";
  EXPECT_FALSE(ended);
  auto refused = limit.admit(2001);
  ASSERT_FALSE(refused) << "without its socket a connection ends nobody's";
  EXPECT_EQ(refused.error().limit, limit.count(2001)) << "the refusal says what the user may hold now";

  // Once every connection has sent its Request, nothing is ended.
  for (auto& slot : slots)
    if (slot.counted()) (void)slot.requested();
  EXPECT_FALSE(admit(1001, &ended));
  EXPECT_FALSE(ended);
  std::size_t shut = 0;
  for (const auto& end : ends) shut += end->ended() ? 1 : 0;
  EXPECT_EQ(shut, 2u);
  EXPECT_EQ(limit.count(2000) + limit.count(2001) + limit.count(1000), 8u);
}

// A full total (replies waiting, no thread) ends silent connections in the
// same way: the places that others hold are what counts, not threads.
TEST(UserLimit, FullTotalEndsASilentConnectionAndTheRefusalSaysWhy) {
  UserLimit limit(256, 4, 100);
  Ends a, b, c, d, e;
  auto first = limit.admit(2000, a.ours);
  auto second = limit.admit(2000, b.ours);
  auto third = limit.admit(2001, c.ours);
  auto fourth = limit.admit(2002, d.ours);
  ASSERT_TRUE(first && second && third && fourth);
  third->wait();
  fourth->wait();
  std::optional<UserLimit::Ended> ended;
  auto admitted = limit.admit(1000, e.ours, &ended);
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(a.ended());
  EXPECT_FALSE(b.ended());
  EXPECT_EQ(limit.count(2000), 1u);
  // Now all four hold one: a refusal for want of room alone, which a
  // withdrawn reply of another could undo for a user that holds none.
  auto refused = limit.admit(1001);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().short_of_total);
  EXPECT_EQ(refused.error().limit, 0u);
  auto own = limit.admit(1000);
  ASSERT_FALSE(own);
  EXPECT_FALSE(own.error().short_of_total) << "one held: one place more would not admit it";
}

TEST(LogThrottle, FirstLineAtOnceThenAtMostOncePerInterval) {
  using Clock = LogThrottle::Clock;
  const Clock::time_point t0{std::chrono::hours(1000)};
  LogThrottle throttle(1s);
  struct Step {
    Clock::duration at;
    bool allowed;
  };
  const Step steps[] = {
      {0ms, true}, {1ms, false}, {999ms, false}, {1000ms, true}, {1500ms, false}, {5000ms, true},
      {5001ms, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    EXPECT_EQ(throttle.allow(t0 + step.at), step.allowed);
  }
}

// 16 at once, then one per 100 ms earned; whoever writes after a gap learns
// how many were left out, at most once a second.
TEST(BurstLimit, WholeBurstThenTenASecondWithTheCountLeftOut) {
  using Clock = BurstLimit::Clock;
  const Clock::time_point t0{std::chrono::hours(1000)};
  BurstLimit limit(16, 10);
  for (int i = 0; i < 16; ++i) {
    auto turn = limit.allow(t0);
    EXPECT_TRUE(turn.write) << "line " << i << " of the burst";
    EXPECT_EQ(turn.suppressed, 0u);
  }
  struct Step {
    Clock::duration at;
    bool write;
    std::uint64_t suppressed;
  };
  constexpr Step kSteps[] = {
      {0ms, false, 0},    {50ms, false, 0},  {100ms, true, 2}, {150ms, false, 0},
      {199ms, false, 0},  {201ms, true, 0},  {210ms, false, 0}, {5000ms, true, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    auto turn = limit.allow(t0 + step.at);
    EXPECT_EQ(turn.write, step.write);
    EXPECT_EQ(turn.suppressed, step.suppressed);
  }
  // A long quiet time earns a whole burst again, and no more.
  int written = 0;
  for (int i = 0; i < 40; ++i) written += limit.allow(t0 + 60s).write ? 1 : 0;
  EXPECT_EQ(written, 16);
}

}  // namespace
}  // namespace velmora::connection
