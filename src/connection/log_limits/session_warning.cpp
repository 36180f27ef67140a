#include "connection/log_limits/session_warning.hpp"

namespace velmora::connection {

BurstLimit& limit_of(SessionWarning kind) {
  // Never destroyed: detached client threads may warn while the process
  // runs its exit-time destructors.
  static BurstLimit* const limits[] = {
      new BurstLimit(kSessionWarningBurst, kSessionWarningsPerSecond),
      new BurstLimit(kSessionWarningBurst, kSessionWarningsPerSecond),
      new BurstLimit(kSessionWarningBurst, kSessionWarningsPerSecond),
      new BurstLimit(kSessionWarningBurst, kSessionWarningsPerSecond),
  };
  return *limits[static_cast<int>(kind)];
}

std::string suppressed_line(SessionWarning kind, std::uint64_t suppressed) {
  static constexpr const char* heads[] = {
      "Client handler failed: …",
      "Client with UID … not allowed to initialize a new module file",
      "Could not start a client thread: …",
      "Withdrew an unread reply of client UID …",
  };
  const char* head = heads[static_cast<int>(kind)];
  return std::string(head) + " (" + std::to_string(suppressed) + " similar lines suppressed)";
}

}  // namespace velmora::connection
