// RunningSession: counts a client session in `Counters` while it runs.
//
//   RunningSession running(counters);  // sessions_active + 1 until the end of scope
//
// With no counters (a test's stand-in session) it counts nothing.
#pragma once

#include "statistics.hpp"

namespace velmora::connection {

class RunningSession {
 public:
  explicit RunningSession(Counters* counters) : counters_(counters) {
    if (counters_) counters_->session_started();
  }
  ~RunningSession() {
    if (counters_) counters_->session_ended();
  }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

 private:
  Counters* counters_;
};

}  // namespace velmora::connection
