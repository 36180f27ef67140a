// warn_session: the warnings that a failing session writes (and the
// listener's for a session it could not start, or a connection it ended),
// each kind under a limit of its own for each user (the line's uid), so
// that no client can flood the log with them, nor drop another user's.
//
//   warn_session(SessionWarning::HandlerFailed, uid, [&] { return "Client handler failed: " + why; });
//
// Of each kind, each user has a burst of 16 lines written whole; after that
// at most 10 a second of a fault (a failed session, a thread not started),
// and at most one a minute of a routine refusal (a user that may not fill
// the cache, a reply withdrawn, a silent connection ended). The first line
// written after some were left out is preceded by one that says how many,
// and whose, e.g.
//   "Client handler failed: … (37 similar lines of client UID 2222 suppressed)"
// The text is built only when the line is written; one that cannot be made
// (std::bad_alloc) is left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/log_limits/quiet_warning.hpp"
#include "connection/log_limits/user_burst_limit.hpp"
#include "log.hpp"

namespace velmora::connection {

enum class SessionWarning {
  HandlerFailed,           // "Client handler failed: …"
  NotAllowedToInitialize,  // "Client with UID … not allowed to initialize a new module file"
  ThreadNotStarted,        // the listener's "Could not start a client thread…", for a session it could not start
  ReplyWithdrawn,          // "Withdrew an unread reply of client UID …"
  SilentConnectionEnded,   // "Ended a silent connection of client UID …"
};

// The uid of a line whose client is not known (a session run without a
// slot): such lines share a limit of their own.
inline constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

inline constexpr int kSessionWarningBurst = 16;
inline constexpr double kFaultsPerSecond = 10;
inline constexpr double kRefusalsPerSecond = 1.0 / 60;

// Whether the kind is a routine refusal, paced at one a minute.
bool is_routine(SessionWarning kind);
// The kind's limit, and the start of its "… (N similar lines of client UID U suppressed)".
UserBurstLimit& limit_of(SessionWarning kind);
std::string suppressed_line(SessionWarning kind, std::uint64_t suppressed, const std::vector<uid_t>& uids);

template <typename Make>
void warn_session(SessionWarning kind, uid_t uid, Make make) noexcept {
  // A filter that drops the line spends none of the kind's allowance.
  if (!log::enabled(log::Level::Warn)) return;
  const UserBurstLimit::Turn turn = limit_of(kind).allow(uid, UserBurstLimit::Clock::now());
  if (!turn.write) return;
  if (turn.suppressed > 0) warn_quietly([&] { return suppressed_line(kind, turn.suppressed, turn.uids); });
  warn_quietly(make);
}

}  // namespace velmora::connection
