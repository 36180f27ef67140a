// LogThrottle: lets a repeated log line through at most once per interval.
//
// For lines that a client can provoke in bulk (a flood of refused
// connections, a lasting accept failure): a line is written when the
// interval has passed since the last one written, so the first of a run
// after a quiet interval goes out at once and the rest at that pace.
//
//   if (throttle.allow(Clock::now())) VELMORA_LOG(...);
#pragma once

#include <chrono>

namespace velmora::connection {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether a line due at `now` is to be written; counts it as written if so.
  bool allow(Clock::time_point now) {
    if (written_ && now - last_ < interval_) return false;
    written_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  bool written_ = false;
  Clock::time_point last_{};
};

}  // namespace velmora::connection
