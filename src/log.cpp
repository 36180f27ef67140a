#include "log.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error.hpp"

namespace velmora::log {
namespace {

// How much formatted text may wait for the writer: beyond it a line is
// dropped and counted. Lines that the operator asked for (the statistics, a
// reload's outcome) may use as much again, so that ordinary lines never
// crowd them out.
constexpr std::size_t kQueueBytes = 64 * 1024;
constexpr std::size_t kRequestedQueueBytes = 2 * kQueueBytes;

// Where lines go: a borrowed descriptor, sent to with MSG_NOSIGNAL when it is
// a socket (the journal's stream).
struct Output {
  int fd = 2;
  bool socket = false;
};

Output open_output(int fd) {
  struct stat status {};
  return Output{.fd = fd, .socket = ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)};
}

// Which records pass and where they go, and the lines on their way there.
// Threads that log only append to `queued`, under the mutex; the writer
// thread takes it whole and writes it without the mutex, as slowly as
// standard error takes it. So a stalled reader (a stopped journal, a full
// pipe of another user's, a terminal on hold) holds up the writer alone.
struct Sink {
  std::mutex mutex;
  std::condition_variable work;  // something is queued
  std::condition_variable idle;  // nothing queued or being written
  Filter filter{.directives = {{"", Level::Off}}, .substring = {}};
  Output output;
  std::string queued;  // whole lines, in order
  bool writing = false;
  bool writer_started = false;
  // Lines dropped since the last one queued.
  std::uint64_t dropped = 0;
};

// Whether the installed descriptor is the journal's stream, so that lines
// carry their priority; set by install().
std::atomic<bool> journal_stream{false};

// Writes all of `text`, waiting as long as standard error needs; a write
// error drops the rest: there is nowhere to report it.
void write_out(const Output& output, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = output.socket ? ::send(output.fd, text.data(), text.size(), MSG_NOSIGNAL)
                                    : ::write(output.fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A description made non-blocking by whoever shares it.
      pollfd ready{output.fd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

[[noreturn]] void run_writer(Sink& sink) {
  std::string batch;
  for (;;) {
    Output output;
    {
      std::unique_lock lock(sink.mutex);
      sink.writing = false;
      sink.idle.notify_all();
      sink.work.wait(lock, [&] { return !sink.queued.empty(); });
      batch.swap(sink.queued);
      sink.queued.clear();
      output = sink.output;
      sink.writing = true;
    }
    write_out(output, batch);
  }
}

// Never destroyed: detached client threads may still log while the process
// runs its exit-time destructors.
Sink& the_sink() {
  static Sink& instance = *new Sink();
  return instance;
}

// Starts the writer, once, with every signal blocked, so that no signal
// meant for the listener's signalfd is delivered to it. Called under the
// sink's mutex.
Result<void> start_writer(Sink& sink) {
  if (sink.writer_started) return {};
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  Result<void> started;
  try {
    std::thread(run_writer, std::ref(sink)).detach();
    sink.writer_started = true;
  } catch (const std::system_error& failure) {
    started = fail("Could not start the log's writer thread", Error::from_errno(failure.code().value()));
  } catch (const std::bad_alloc&) {
    started = fail("Could not start the log's writer thread", Error("Out of memory"));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

constexpr std::string_view kPaddedNames[] = {"OFF  ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};
// The kernel-style priority prefix the journal reads from the start of a
// line: err, warning, info, debug (trace too).
constexpr std::string_view kPriorities[] = {"<7>", "<3>", "<4>", "<6>", "<7>", "<7>"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
    if (equals_ignoring_case(text, kLevelNames[i])) return static_cast<Level>(i);
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Records `level` for `target`, replacing what an earlier directive for the
// same target said.
void set_directive(std::vector<Filter::Directive>& directives, std::string_view target, Level level) {
  for (auto& directive : directives) {
    if (directive.target == target) {
      directive.level = level;
      return;
    }
  }
  directives.push_back({std::string(target), level});
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// format_line, with the journal's priority prefix in front of every line
// (continuation lines included) when `journal`.
std::string format_record(Level level, std::string_view target, std::string_view message, bool journal) {
  const std::string_view priority = journal ? kPriorities[static_cast<int>(level)] : std::string_view();
  std::string line;
  line.reserve(priority.size() + target.size() + message.size() + 10);
  line += priority;
  line += '[';
  line += kPaddedNames[static_cast<int>(level)];
  line += ' ';
  line += target;
  line += "] ";
  // Continuation lines are indented, so no message can pass for a record of
  // its own.
  for (char c : message) {
    line += c;
    if (c == '\n') {
      line += priority;
      line += "    ";
    }
  }
  line += '\n';
  return line;
}

std::string format_for_sink(Level level, std::string_view target, std::string_view message) {
  return format_record(level, target, message, journal_stream.load(std::memory_order_relaxed));
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Queues `line` (formatted whole) when `admits` (the filter, read under
// the lock) wants it and the queue has room within `bound`; otherwise drops
// it and counts it. The first line queued after drops is preceded by one
// that says how many.
template <typename Admits>
void deliver(const std::string& line, std::size_t bound, Admits admits) {
  Sink& sink = the_sink();
  std::lock_guard lock(sink.mutex);
  if (!admits(sink.filter)) return;
  // Dropped before any notice is made: a flood of lines that find no room
  // allocates nothing under the lock.
  if (sink.queued.size() + line.size() > bound) {
    ++sink.dropped;
    return;
  }
  std::string notice;
  if (sink.dropped > 0)
    notice = format_for_sink(
        Level::Warn, "Velmora",
        std::to_string(sink.dropped) + " log lines dropped: standard error took none of them in time");
  if (sink.queued.size() + notice.size() + line.size() > bound) {
    ++sink.dropped;
    return;
  }
  sink.queued += notice;
  sink.queued += line;
  sink.dropped = 0;
  sink.work.notify_one();
}

}  // namespace

bool is_journal_stream(const char* value, int fd) {
  if (!value) return false;
  const std::string_view text = value;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = parse_decimal(text.substr(0, colon));
  const auto inode = parse_decimal(text.substr(colon + 1));
  struct stat status {};
  if (!device || !inode || ::fstat(fd, &status) != 0) return false;
  return status.st_dev == *device && status.st_ino == *inode;
}

Filter Filter::parse(std::string_view value, std::vector<std::string>* warnings) {
  auto warn = [&](std::string_view text, std::string_view reason) {
    if (warnings)
      warnings->push_back("warning: invalid logging spec '" + std::string(text) + "', ignoring it" +
                          std::string(reason));
  };

  // First split off the message text after the one allowed "/".
  Filter filter;
  std::string_view list = value;
  if (auto slash = value.find('/'); slash != std::string_view::npos) {
    if (value.find('/', slash + 1) != std::string_view::npos) {
      warn(value, " (too many '/'s)");
      return filter;
    }
    list = value.substr(0, slash);
    filter.substring = value.substr(slash + 1);
  }

  // Then read the directives one by one, skipping the ones that do not parse.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view directive = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (directive.empty()) continue;

    auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A level name alone sets the level for every target; any other word
      // is a target with every level enabled.
      if (auto level = parse_level(directive))
        set_directive(filter.directives, "", *level);
      else
        set_directive(filter.directives, directive, Level::Trace);
      continue;
    }
    if (directive.find('=', equals + 1) != std::string_view::npos) {
      warn(directive, "");
      continue;
    }
    std::string_view target = trim(directive.substr(0, equals));
    std::string_view level_text = trim(directive.substr(equals + 1));
    if (auto level = parse_level(level_text)) {
      set_directive(filter.directives, target, *level);
    } else {
      warn(level_text, "");
    }
  }
  return filter;
}

bool Filter::admits(Level level, std::string_view target, std::string_view message) const {
  if (level == Level::Off) return false;

  Level threshold = Level::Error;  // no directive at all: errors only
  if (!directives.empty()) {
    // The directive with the longest target that begins the record's target
    // decides; the one without target matches with length 0. Targets are
    // unique, so there are no ties.
    const Directive* best = nullptr;
    for (const auto& directive : directives)
      if (target.starts_with(directive.target) &&
          (!best || directive.target.size() > best->target.size()))
        best = &directive;
    threshold = best ? best->level : Level::Off;
  }
  if (static_cast<int>(level) > static_cast<int>(threshold)) return false;
  return substring.empty() || message.find(substring) != std::string_view::npos;
}

Level Filter::max_level() const {
  if (directives.empty()) return Level::Error;
  Level max = Level::Off;
  for (const auto& directive : directives)
    if (static_cast<int>(directive.level) > static_cast<int>(max)) max = directive.level;
  return max;
}

std::string filter_text_from_env(const char* value) {
  if (!value || !is_valid_utf8(value)) return "warn";
  return value;
}

Result<void> install(Filter filter, int fd) {
  Sink& sink = the_sink();
  std::unique_lock lock(sink.mutex);
  VELMORA_TRY(start_writer(sink));
  // What is queued belongs to the old descriptor, which the caller may close
  // once this returns.
  sink.idle.wait(lock, [&] { return sink.queued.empty() && !sink.writing; });
  detail::max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  sink.filter = std::move(filter);
  sink.output = open_output(fd);
  journal_stream.store(is_journal_stream(std::getenv("JOURNAL_STREAM"), fd), std::memory_order_relaxed);
  return {};
}

bool flush(std::chrono::milliseconds bound) {
  Sink& sink = the_sink();
  std::unique_lock lock(sink.mutex);
  return sink.idle.wait_for(lock, bound, [&] { return sink.queued.empty() && !sink.writing; });
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return format_record(level, target, message, false);
}

void write(Level level, std::string_view target, std::string_view message) {
  deliver(format_for_sink(level, target, message), kQueueBytes,
          [&](const Filter& filter) { return filter.admits(level, target, message); });
}

void write_always(Level level, std::string_view target, std::string_view message) {
  deliver(format_for_sink(level, target, message), kRequestedQueueBytes, [](const Filter&) { return true; });
}

void write_text(std::string_view text) {
  deliver(std::string(text), kRequestedQueueBytes, [](const Filter&) { return true; });
}

}  // namespace velmora::log
