// start_server: the listening socket and one client thread per connection.
#pragma once

#include <string>

#include "config.hpp"
#include "error.hpp"

namespace velmora::connection {

inline constexpr const char* kSocketPath = "/run/vrel_cache";

// Binds `socket_path` (mode 0666), builds the one Cache from `config`, and
// accepts clients until the process ends. Returns only a set-up error.
Result<void> start_server(Config config, const std::string& socket_path = kSocketPath);

}  // namespace velmora::connection
