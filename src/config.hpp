// Config: the daemon's settings, read at start (and again on SIGHUP) from a
// TOML file.
//
//   max_cache_size = 65536              # KiB of finished copies
//   max_cache_entries = 100             # entries of any state
//   max_connections_per_user = 256      # served at once per non-root uid
//   max_copy_age = 86400                # seconds a finished copy is handed out
//   prepare = ["/usr/lib/x86_64-linux-gnu/*.so*"]   # libraries the daemon prepares
//   prepare_min_size = 1024             # KiB: smaller listed files are left alone
//
// For the two cache limits absent means no limit; a present 0 is a real
// limit. An absent per-user limit means kDefaultMaxConnectionsPerUser; an
// absent copy age, that copies never expire. An absent or empty `prepare`
// list: the daemon prepares nothing itself; an absent prepare_min_size is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora {

inline constexpr const char* kConfigPath = "/etc/kestrune/vrel_cached.conf";
inline constexpr std::uint64_t kDefaultMaxConnectionsPerUser = 256;

struct Config {
  std::optional<std::uint64_t> max_cache_size = std::nullopt;  // units of 1024 bytes
  std::optional<std::size_t> max_cache_entries = std::nullopt;
  std::optional<std::uint64_t> max_connections_per_user = std::nullopt;  // 0: no non-root client is served
  // Seconds from a copy's finalize after which a lookup replaces it.
  std::optional<std::uint64_t> max_copy_age = std::nullopt;
  // Absolute path globs (fnmatch, `*` never crossing a slash) of the
  // libraries that the daemon prepares itself, and the size in KiB below
  // which a listed file is not prepared.
  std::vector<std::string> prepare = {};
  std::optional<std::uint64_t> prepare_min_size = std::nullopt;  // units of 1024 bytes

  bool operator==(const Config&) const = default;
};

// Reads a Config from a whole file's bytes. Fails with one message for
// invalid UTF-8, a TOML syntax error, or a setting of the wrong type, sign or
// count; never yields a partial record.
Result<Config> parse_config(std::string_view bytes);

// Opens (read-only, close-on-exec, without blocking) and reads the whole
// file at `path`, then parses it. Failures to open or read are system
// errors ("Is a directory (os error 21)" for a directory); anything else
// that is no regular file fails with "a FIFO, not a regular file" (or "a
// character device", "a block device", "a socket") before a byte is read.
Result<Config> read_config_file(const char* path);

}  // namespace velmora
