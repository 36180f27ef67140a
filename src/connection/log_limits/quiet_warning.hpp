// warn_quietly: a warning from the listener, which must outlive a failed
// allocation.
//
//   warn_quietly([&] { return "Client connection failed: " + error.message(); });
//
// The text is built only when the line is written; a line that cannot be
// made (std::bad_alloc) is left out.
#pragma once

#include "log.hpp"

namespace velmora::connection {

inline constexpr const char* kConnectionTarget = "Velmora::connection";

template <typename Make>
void warn_quietly(Make make) noexcept {
  try {
    VELMORA_LOG(log::Level::Warn, kConnectionTarget, make());
  } catch (...) {
  }
}

}  // namespace velmora::connection
