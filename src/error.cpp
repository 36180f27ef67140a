/*
 * Turns errno values into Error objects and renders an Error with its causes as text.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora {

Error Error::from_errno(int code) {
  // strerrordesc_np returns null for an unknown number, and a std::string must not be built from
  // null.
  Error error(std::string(strerrordesc_np(code) ? strerrordesc_np(code) : "Unknown error") +
              " (os error " + std::to_string(code) + ")");
  error.os_error_ = code;
  return error;
}

Error Error::last_os_error() { return from_errno(errno); }

std::string Error::diagnostic() const {
  std::string out;
  if (os_error_) {
    const char* name = strerrorname_np(*os_error_);
    const char* text = strerrordesc_np(*os_error_);
    out = "system error " + std::to_string(*os_error_) + " (" + (name ? name : "unknown") +
          "): " + (text ? text : "Unknown error");
  } else {
    out = message_;
  }
  // Recurses, so the outermost error comes first and the root cause last.
  if (cause_) out += "\n    caused by: " + cause_->diagnostic();
  return out;
}

}  // namespace velmora
