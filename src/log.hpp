// The process-wide logger.
//
// Each record that the filter admits goes out as one line
//   "[LEVEL target] message"
// (the level in capitals padded to five, no timestamp, no colour; further
// lines of the message indented by four spaces), formatted whole and written
// under a lock, so lines from threads never interleave.
// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each line (continuation lines too) starts with the
// priority the journal reads: "<3>" error, "<4>" warn, "<6>" info, "<7>"
// debug and trace.
//
// Writing never blocks: a line goes into a bounded queue (64 KiB of text)
// that a thread of the logger's own writes to standard error, as slowly as
// standard error takes it; a line that finds the queue full is dropped and
// counted, and the next line queued is preceded by "N log lines dropped:
// standard error took none of them in time". A stalled reader of standard
// error (a stopped journal, a full pipe or terminal of another user's) so
// holds up the writer alone, never the listener or a session. write_always
// lines (the statistics, a reload's outcome) may fill the queue twice as
// far, so that they arrive whole after a reader's stall however busy the
// log was.
//   VELMORA_LOG(log::Level::Debug, "Velmora::cache",
//               "Removing LRU cache entry: " + to_string(key));
//
// The message expression is evaluated only when the level is at most the
// process-wide maximum, so a disabled statement costs one atomic load.
//
// Start-up reads the filter from the environment and installs it once:
//
//   std::vector<std::string> warnings;
//   auto filter = log::Filter::parse(log::filter_text_from_env(std::getenv("VELMORA_LOG")),
//                                    &warnings);
//   for (const auto& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
//   log::install(std::move(filter));
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::log {

/// Record levels, most severe first. `Off` is only a filter setting: a
/// record at level `Off` is never written.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
// The highest level that the installed filter admits for any target; Off
// until a filter is installed.
inline std::atomic<int> max_level{static_cast<int>(Level::Off)};
}  // namespace detail

/// Whether a statement at `level` could be admitted by the installed filter.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

/// A parsed filter value: comma-separated directives, optionally followed by
/// "/" and a text that a record's message must contain.
///
///   "warn"                               every target up to warn
///   "Velmora::cache"                     that target (and its children) at every level
///   "info,Velmora::connection=trace"     a global level and one for a target
///   "debug/Key {"                        debug records whose message holds "Key {"
///
/// A directive with a target applies to every target that begins with that
/// text; the longest such target decides a record, a directive without target
/// applies when none matches, and a record no directive admits is dropped.
/// Level names match in any case; a word that is no level name is a target.
/// Blanks around a directive and around its "=" are ignored. When
/// several directives name the same target (or several have none), the last
/// one wins. With no directive at all, only error records pass.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;

    bool operator==(const Directive&) const = default;
  };

  /// Parses a filter value. Parts that do not parse are skipped; the lines
  /// that report them go into `warnings` (each without line feed):
  ///   more than one "/":   the whole value is ignored, leaving no directive
  ///   a bad level part:    that directive is skipped ("target=", with an
///                        empty one, included)
  ///   more than one "=":   that directive is skipped
  static Filter parse(std::string_view value, std::vector<std::string>* warnings = nullptr);

  /// Whether a record passes this filter.
  bool admits(Level level, std::string_view target, std::string_view message) const;

  /// The highest level that any directive enables; Error with no directive.
  Level max_level() const;

  std::vector<Directive> directives;  // at most one per target, the last one named
  std::string substring;              // empty: no message filter
};

/// The filter value for the daemon from the environment variable's value:
/// "warn" when it is unset (null) or not valid UTF-8, otherwise the value.
std::string filter_text_from_env(const char* value);

/// Whether `value` (JOURNAL_STREAM's, "DEVICE:INODE" in decimal; may be
/// null) names the file open on `fd`.
bool is_journal_stream(const char* value, int fd);

/// Installs the process-wide filter; lines go to `fd` (standard error in the
/// daemon), which the logger borrows and never closes. When JOURNAL_STREAM
/// names `fd` (is_journal_stream), each line goes with its priority prefix.
/// What was queued before is written to the old descriptor first: install
/// waits for that, so that the caller may close the old one afterwards.
/// Installing again (tests do) is safe against concurrent writers.
void install(Filter filter, int fd = 2);

/// Waits until every line queued so far has been written: before the exit
/// report, and for tests that read what was logged.
void flush();

/// Writes one record if the installed filter admits it; callers go through
/// VELMORA_LOG. Write errors are dropped: there is nowhere to report them.
void write(Level level, std::string_view target, std::string_view message);

/// Writes one record whatever the filter says: for what the operator asked
/// for (the statistics on SIGUSR1).
void write_always(Level level, std::string_view target, std::string_view message);

/// The complete text for a record, final line feed included, without the
/// journal's priority prefix.
std::string format_line(Level level, std::string_view target, std::string_view message);

}  // namespace velmora::log

#define VELMORA_LOG(level, target, message)                                  \
  do {                                                                       \
    const ::velmora::log::Level velmora_log_level_ = (level);                \
    if (::velmora::log::enabled(velmora_log_level_))                         \
      ::velmora::log::write(velmora_log_level_, (target), (message));        \
  } while (0)
