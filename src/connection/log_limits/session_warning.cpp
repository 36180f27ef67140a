/*
 * Picks the rate limit for a kind of session warning and words the notice about lines it dropped.
 * warn_session takes its turn from limit_of, then calls suppressed_line only if that turn may
 * write and earlier lines were dropped. Both index a table by the enum's value, so the tables must
 * keep SessionWarning's order.
 */
#include "connection/log_limits/session_warning.hpp"

namespace velmora::connection {

bool is_routine(SessionWarning kind) {
  return kind == SessionWarning::NotAllowedToInitialize || kind == SessionWarning::ReplyWithdrawn ||
         kind == SessionWarning::SilentConnectionEnded;
}

// The first call builds the limits of all kinds, while other threads arriving wait; later calls
// only index the array.
UserBurstLimit& limit_of(SessionWarning kind) {
  const auto make = [](SessionWarning kind) {
    return new UserBurstLimit(kSessionWarningBurst, is_routine(kind) ? kRefusalsPerSecond : kFaultsPerSecond);
  };
  // Never destroyed: detached client threads may warn while the process
  // runs its exit-time destructors.
  static UserBurstLimit* const limits[] = {
      make(SessionWarning::HandlerFailed),  make(SessionWarning::NotAllowedToInitialize),
      make(SessionWarning::ThreadNotStarted), make(SessionWarning::ReplyWithdrawn),
      make(SessionWarning::SilentConnectionEnded),
  };
  return *limits[static_cast<int>(kind)];
}

std::string suppressed_line(SessionWarning kind, std::uint64_t suppressed, const std::vector<uid_t>& uids) {
  static constexpr const char* heads[] = {
      "Client handler failed: …",
      "Client with UID … not allowed to initialize a new module file",
      "Could not start a client thread: …",
      "Withdrew an unread reply of client UID …",
      "Ended a silent connection of client UID …",
  };
  std::string line = std::string(heads[static_cast<int>(kind)]) + " (" + std::to_string(suppressed) + " similar lines";
  std::vector<uid_t> named;
  // Lines of an unknown client stay in the count but have no uid to print.
  for (const uid_t uid : uids)
    if (uid != kUnknownUid) named.push_back(uid);
  if (!named.empty()) {
    line += named.size() == 1 ? " of client UID " : " of client UIDs ";
    for (std::size_t i = 0; i < named.size(); ++i) line += (i ? ", " : "") + std::to_string(named[i]);
    // UserBurstLimit stops collecting at eight uids, so a full list may be incomplete.
    if (named.size() >= UserBurstLimit::kNamedUids) line += ", …";
  }
  return line + " suppressed)";
}

}  // namespace velmora::connection
