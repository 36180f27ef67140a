// The process-wide logger.
//
// Each record that the filter admits goes out as one line
//   "[LEVEL target] message"
// (the level in capitals padded to five, no timestamp, no colour; further
// lines of the message indented by four spaces), formatted whole and written
// with one write under a lock, so lines from threads never interleave.
//
//   VELMORA_LOG(log::Level::Debug, "Velmora::cache",
//               "Removing LRU cache entry: " + to_string(key));
//
// The message expression is evaluated only when the level is at most the
// process-wide maximum, so a disabled statement costs one atomic load.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The highest level that any directive of the installed filter enables.
inline std::atomic<int> max_level{static_cast<int>(Level::Off)};

inline bool enabled(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

// A parsed filter: comma-separated directives ("warn", "Velmora::cache",
// "Velmora=debug"), optionally followed by "/" and a text that a message must
// contain. The longest target prefix that matches a record decides.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };

  // Parses a filter; the lines it would warn about go into `warnings`
  // (each without line feed).
  static Filter parse(std::string_view spec, std::vector<std::string>* warnings = nullptr);

  bool admits(Level level, std::string_view target, std::string_view message) const;
  Level max_level() const;

  std::vector<Directive> directives;
  std::string substring;  // empty: no message filter
};

// Installs the process-wide filter; lines go to `fd` (standard error in the
// daemon). Install before starting threads; tests may install again.
void install(Filter filter, int fd = 2);

// Writes one record; callers go through VELMORA_LOG.
void write(Level level, std::string_view target, std::string_view message);

// The complete line for a record, line feed included.
std::string format_line(Level level, std::string_view target, std::string_view message);

}  // namespace velmora::log

#define VELMORA_LOG(level, target, message)                           \
  do {                                                                \
    if (::velmora::log::enabled(level))                               \
      ::velmora::log::write((level), (target), (message));            \
  } while (0)
