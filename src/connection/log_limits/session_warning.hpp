// warn_session: the warnings that a failing session writes (and the
// listener's for a session it could not start), each kind under
// a limit of its own, so that no client can flood the log with them.
//
//   warn_session(SessionWarning::HandlerFailed, [&] { return "Client handler failed: " + why; });
//
// Of each kind, a burst of 16 lines is written whole; after that at most 10
// a second. The first line written after some were left out is preceded by
// one that says how many, e.g.
//   "Client handler failed: … (37 similar lines suppressed)"
// The text is built only when the line is written; one that cannot be made
// (std::bad_alloc) is left out.
#pragma once

#include <cstdint>
#include <string>

#include "connection/log_limits/burst_limit.hpp"
#include "connection/log_limits/quiet_warning.hpp"
#include "log.hpp"

namespace velmora::connection {

enum class SessionWarning {
  HandlerFailed,           // "Client handler failed: …"
  NotAllowedToInitialize,  // "Client with UID … not allowed to initialize a new module file"
  ThreadNotStarted,        // the listener's "Could not start a client thread…", for a session it could not start
  ReplyWithdrawn,          // "Withdrew an unread reply of client UID …"
};

inline constexpr int kSessionWarningBurst = 16;
inline constexpr int kSessionWarningsPerSecond = 10;

// The kind's limit, and the start of its "… (N similar lines suppressed)".
BurstLimit& limit_of(SessionWarning kind);
std::string suppressed_line(SessionWarning kind, std::uint64_t suppressed);

template <typename Make>
void warn_session(SessionWarning kind, Make make) noexcept {
  // A filter that drops the line spends none of the kind's allowance.
  if (!log::enabled(log::Level::Warn)) return;
  const BurstLimit::Turn turn = limit_of(kind).allow(BurstLimit::Clock::now());
  if (!turn.write) return;
  if (turn.suppressed > 0) warn_quietly([&] { return suppressed_line(kind, turn.suppressed); });
  warn_quietly(make);
}

}  // namespace velmora::connection
