// BurstLimit: lets a kind of line through in a whole burst, then at a
// steady pace, from any number of threads.
//
// For the warnings that each failing session writes: a client's few
// failures all show, a flood of them costs at most `per_second` lines a
// second after the first `burst` (a fraction: one a minute is 1.0 / 60). Whoever writes a line that is let through
// learns how many of the kind were left out before it, to say so; that
// count is handed out at most once a second, so that saying it costs one
// more line a second at most.
//
//   auto turn = limit.allow(BurstLimit::Clock::now());
//   if (turn.write) { if (turn.suppressed) ...; VELMORA_LOG(...); }
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velmora::connection {

class BurstLimit {
 public:
  using Clock = std::chrono::steady_clock;

  struct Turn {
    bool write;
    std::uint64_t suppressed;  // left out before this line and not told yet; 0 unless write
  };

  BurstLimit(int burst, double per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  Turn allow(Clock::time_point now) {
    std::lock_guard guard(mutex_);
    refill(now);
    if (tokens_ < 1) {
      ++suppressed_;
      return {false, 0};
    }
    tokens_ -= 1;
    if (suppressed_ == 0 || (reported_ && now - last_report_ < std::chrono::seconds(1))) return {true, 0};
    reported_ = true;
    last_report_ = now;
    return {true, std::exchange(suppressed_, 0)};
  }

  // Whether it is back where it started at `now`: a whole burst earned
  // again and nothing left out untold. Forgetting it then changes nothing.
  bool idle(Clock::time_point now) {
    std::lock_guard guard(mutex_);
    refill(now);
    return tokens_ >= burst_ && suppressed_ == 0;
  }

 private:
  void refill(Clock::time_point now) {
    if (started_) {
      const double earned = std::chrono::duration<double>(now - last_).count() * per_second_;
      tokens_ = std::min<double>(burst_, tokens_ + std::max(0.0, earned));
    }
    started_ = true;
    last_ = now;
  }

  std::mutex mutex_;
  const int burst_;
  const double per_second_;
  double tokens_;
  bool started_ = false;
  Clock::time_point last_{};
  std::uint64_t suppressed_ = 0;
  bool reported_ = false;
  Clock::time_point last_report_{};
};

}  // namespace velmora::connection
