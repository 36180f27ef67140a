// HeldBy: a child that runs `setup` as another uid and keeps what it made
// (open descriptors, a lock, connections) until it is let go: by release(),
// or at the latest when the HeldBy goes, so that a test that stops early
// leaves no child behind. `setup` returns 0, or the exit status that tells
// what failed.
//
//   HeldBy holder(kNobody, [&] { return open_connections(); });
//   ASSERT_TRUE(holder.ready());
//   ...
//   EXPECT_EQ(holder.release(), 0);
#pragma once

#include <sys/types.h>

#include <functional>

#include "fd.hpp"

namespace velmora::test {

class HeldBy {
 public:
  HeldBy(uid_t uid, const std::function<int()>& setup);
  HeldBy(const HeldBy&) = delete;
  HeldBy& operator=(const HeldBy&) = delete;
  ~HeldBy() { (void)release(); }

  // Waits until `setup` is done; false when it failed.
  bool ready();
  // Lets the child go and returns its wait status (0: all went well).
  int release();

 private:
  pid_t pid_ = -1;
  Fd ready_;
  Fd done_;
};

}  // namespace velmora::test
