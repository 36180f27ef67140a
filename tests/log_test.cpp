// The logger: the filter grammar, the line form, and whole lines on the
// installed descriptor from any number of threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "log.hpp"

namespace velmora::log {
namespace {

// Exercises the logger on two levels. Table-driven tests call the parser, the environment check
// and the line formatter directly. The fixture's tests send records through the logging macro and
// write_always into a pipe, then compare the bytes that come out. The installed filter and
// descriptor are shared by the whole process, so the fixture moves the logger back to a silent
// filter on descriptor 2 after each test. A pipe reports its end only once no write end is open,
// so the logger is first moved off the pipe, then the write end is closed, and only then is
// reading to the end sure to finish.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  bool admitted;
};

// One filter text with what must follow from it: every record is put to the same parsed filter, so
// a row can show how several targets fare side by side.
struct FilterCase {
  std::string_view name;
  std::string_view value;
  std::vector<Record> records;
  // The most verbose level that a directive in force lets through for some target. For
  // "Velmora=warn,Velmora::cache=debug" it is Debug, although Velmora itself stops at Warn.
  Level max_level;
  // Compared whole and in order; an empty list means that parsing must not warn at all.
  std::vector<std::string> warnings;
};

constexpr auto E = Level::Error, W = Level::Warn, I = Level::Info, D = Level::Debug,
               T = Level::Trace;

// Records mostly sit on either side of a limit: one at the last admitted level, one just past it.
// Two rows pin down how targets match: "Velmora=warn" also covers "VelmoraX", because a directive
// matches as a plain text prefix and not by "::" parts, while "Velmora::cach" gets the global
// level because "Velmora::cache" does not begin it. An overridden directive no longer counts for
// the maximum either: "Velmora=trace,Velmora=error,debug,warn" ends at Warn, not Trace.
const std::vector<FilterCase> kFilterCases = {
    {"default warn",
     "warn",
     {{E, "Velmora", "m", true},
      {W, "Velmora::cache", "m", true},
      {I, "Velmora", "m", false},
      {D, "Velmora::connection", "m", false}},
     W,
     {}},
    {"level names in any case",
     "DeBuG",
     {{D, "Velmora", "m", true}, {T, "Velmora", "m", false}},
     D,
     {}},
    {"upper-case trace admits everything but an Off record",
     "TRACE",
     {{T, "anything", "m", true}, {Level::Off, "anything", "m", false}},
     T,
     {}},
    {"off writes nothing",
     "off",
     {{E, "Velmora", "m", false}},
     Level::Off,
     {}},
    {"empty value writes errors only",
     "",
     {{E, "Velmora", "m", true}, {W, "Velmora", "m", false}},
     E,
     {}},
    {"only empty directives write errors only",
     ",,",
     {{E, "Velmora", "m", true}, {W, "Velmora", "m", false}},
     E,
     {}},
    {"empty directives are skipped",
     ",,info,,",
     {{I, "Velmora", "m", true}, {D, "Velmora", "m", false}},
     I,
     {}},
    {"target alone enables every level for it and its children, drops the rest",
     "Velmora::cache",
     {{T, "Velmora::cache", "m", true},
      {T, "Velmora::cache::index", "m", true},
      {E, "Velmora", "m", false},
      {E, "Velmora::connection", "m", false}},
     T,
     {}},
    {"a word that is no level name is a target",
     "verbose",
     {{T, "verbose", "m", true}, {E, "Velmora", "m", false}},
     T,
     {}},
    {"target=level",
     "Velmora::connection=info",
     {{I, "Velmora::connection", "m", true},
      {D, "Velmora::connection", "m", false},
      {E, "Velmora", "m", false}},
     I,
     {}},
    {"an empty level part is a bad one: skipped, errors only",
     "Velmora=",
     {{E, "Velmora", "m", true}, {W, "Velmora", "m", false}, {E, "Other", "m", true}},
     E,
     {"warning: invalid logging spec '', ignoring it"}},
    {"an empty level part after blanks skips only that directive",
     "info, Velmora::cache = ",
     {{I, "Velmora::cache", "m", true}, {D, "Velmora::cache", "m", false}},
     I,
     {"warning: invalid logging spec '', ignoring it"}},
    {"longest matching target wins",
     "Velmora=warn,Velmora::cache=debug",
     {{D, "Velmora::cache", "m", true},
      {T, "Velmora::cache", "m", false},
      {W, "Velmora::connection", "m", true},
      {D, "Velmora::connection", "m", false},
      {I, "Velmora", "m", false},
      {W, "VelmoraX", "m", true},
      {E, "Other", "m", false}},
     D,
     {}},
    {"longest matching target wins whatever the order",
     "Velmora::cache=debug,Velmora=warn",
     {{D, "Velmora::cache", "m", true},
      {D, "Velmora::connection", "m", false},
      {W, "Velmora", "m", true}},
     D,
     {}},
    {"a target that no directive begins falls back to the global level",
     "info,Velmora::cache=trace",
     {{I, "Other", "m", true},
      {D, "Other", "m", false},
      {I, "Velmora", "m", true},
      {D, "Velmora", "m", false},
      {I, "Velmora::cach", "m", true},
      {T, "Velmora::cache", "m", true}},
     T,
     {}},
    {"global off with one target enabled",
     "off,Velmora=debug",
     {{E, "Other", "m", false}, {D, "Velmora", "m", true}},
     D,
     {}},
    {"the last directive for a target wins, also for the max level",
     "Velmora=trace,Velmora=error,debug,warn",
     {{E, "Velmora", "m", true},
      {W, "Velmora", "m", false},
      {W, "Other", "m", true},
      {I, "Other", "m", false}},
     W,
     {}},
    {"blanks around directives and '=' are ignored",
     " info , Velmora::cache = debug ",
     {{I, "Other", "m", true}, {D, "Velmora::cache", "m", true}, {T, "Velmora::cache", "m", false}},
     D,
     {}},
    {"text after '/' must be in the message",
     "info/Key {",
     {{I, "Velmora", "Removing Key { dev: 1, ino: 2 }", true},
      {I, "Velmora", "Key{ is not it", false},
      {E, "Velmora", "something else", false},
      {D, "Velmora", "Key { dev: 1, ino: 2 }", false}},
     I,
     {}},
    {"message text without directives keeps errors only",
     "/needle",
     {{E, "Velmora", "a needle here", true},
      {E, "Velmora", "a haystack", false},
      {W, "Velmora", "a needle here", false}},
     E,
     {}},
    {"'/' with no text filters nothing",
     "info/",
     {{I, "Velmora", "anything", true}},
     I,
     {}},
    {"too many '/'s ignores the whole value",
     "debug/a/b",
     {{E, "Velmora", "a/b", true}, {W, "Velmora", "a/b", false}},
     E,
     {"warning: invalid logging spec 'debug/a/b', ignoring it (too many '/'s)"}},
    {"a bad level part skips that directive only",
     "Velmora=loud,info",
     {{I, "Velmora", "m", true}, {D, "Velmora", "m", false}},
     I,
     {"warning: invalid logging spec 'loud', ignoring it"}},
    {"two '=' skip the whole directive",
     "Velmora=debug=trace,warn",
     {{W, "Velmora", "m", true}, {I, "Velmora", "m", false}},
     W,
     {"warning: invalid logging spec 'Velmora=debug=trace', ignoring it"}},
    {"each bad directive warns, in order",
     "a=b=c,x=nope,Velmora=debug",
     {{D, "Velmora", "m", true}, {E, "a", "m", false}, {E, "x", "m", false}},
     D,
     {"warning: invalid logging spec 'a=b=c', ignoring it",
      "warning: invalid logging spec 'nope', ignoring it"}},
};

TEST(Filter, Grammar) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(std::string(c.name) + ": '" + std::string(c.value) + "'");
    // Fresh for each case, so that one row's warnings cannot show up in the next row's comparison.
    std::vector<std::string> warnings;
    Filter filter = Filter::parse(c.value, &warnings);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(filter.max_level(), c.max_level);
    for (const auto& r : c.records) {
      SCOPED_TRACE("level " + std::to_string(static_cast<int>(r.level)) + " target '" +
                   std::string(r.target) + "' message '" + std::string(r.message) + "'");
      EXPECT_EQ(filter.admits(r.level, r.target, r.message), r.admitted);
    }
  }
}

// Null stands for an unset variable and gives "warn", whereas an empty value stays empty, which
// the grammar then reads as errors only. Text that is not valid UTF-8 is discarded as a whole:
// "debug\xc3" gives "warn", not the readable "debug" before the bad byte.
TEST(Filter, EnvironmentValueFallsBackToWarnUnlessValidText) {
  struct Case {
    const char* value;
    std::string_view expected;
  };
  static constexpr Case cases[] = {
      {nullptr, "warn"},
      {"", ""},
      {"Velmora=debug", "Velmora=debug"},
      {"caf\xc3\xa9=\xf0\x9f\x98\x80", "caf\xc3\xa9=\xf0\x9f\x98\x80"},
      {"\xff", "warn"},
      {"debug\xc3", "warn"},              // ends inside a sequence
      {"\xc0\xaf", "warn"},               // overlong
      {"\xed\xa0\x80", "warn"},           // surrogate
      {"\xf4\x90\x80\x80", "warn"},       // above U+10FFFF
      {"\xe2\x82", "warn"},               // truncated three-byte sequence
      {"\xe2\x28\xa1", "warn"},           // bad continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(filter_text_from_env(c.value), c.expected);
  }
}

// The level is padded to five characters, so WARN and INFO are followed by two blanks and the
// targets line up. Each newline inside the message is followed by four blanks, so text in a
// message that looks like a header, as in the last row, never starts at the first column. A
// newline at the message's end is kept too: "a\n\nb\n" becomes four lines, the last holding only
// the blanks.
TEST(FormatLine, PadsTheLevelAndIndentsContinuationLines) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  static constexpr Case cases[] = {
      {Level::Error, "Velmora", "Error: x", "[ERROR Velmora] Error: x\n"},
      {Level::Warn, "Velmora", "w", "[WARN  Velmora] w\n"},
      {Level::Info, "Velmora::connection", "i", "[INFO  Velmora::connection] i\n"},
      {Level::Debug, "Velmora::cache", "d", "[DEBUG Velmora::cache] d\n"},
      {Level::Trace, "t", "t", "[TRACE t] t\n"},
      {Level::Info, "t", "", "[INFO  t] \n"},
      {Level::Warn, "t", "a\nb", "[WARN  t] a\n    b\n"},
      {Level::Warn, "t", "a\n\nb\n", "[WARN  t] a\n    \n    b\n    \n"},
      {Level::Error, "t", "ok\n[ERROR Velmora] forged", "[ERROR t] ok\n    [ERROR Velmora] forged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(format_line(c.level, c.target, c.message), c.line);
  }
}

// Installs the logger on a pipe; drain() stops logging to it and returns
// everything it received.
class LogToPipe : public ::testing::Test {
 protected:
  // Also called by hand, once per case, in the priority prefix test. By the second call drain()
  // has already moved the logger off the previous pipe, so replacing the two ends leaves it no
  // stale descriptor.
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = Fd(ends[0]);
    write_end_ = Fd(ends[1]);
  }
  // Runs before the fixture's members are destroyed, also when an assertion has ended the test
  // early. Otherwise the logger would keep the number of a closed descriptor, which the next file
  // opened could take over.
  void TearDown() override { install(Filter::parse("off"), 2); }

  // Passes only the descriptor's number. The fixture keeps ownership, so write_end_ must stay open
  // until another descriptor is installed.
  void install_on_pipe(std::string_view value) { install(Filter::parse(value), write_end_.get()); }

  // Good for one use per pipe, since the write end is gone afterwards. Nothing reads the pipe
  // before this call, so it suits only output that fits in the pipe's buffer; tests that log more
  // run a reader thread of their own.
  std::string drain() {
    // Must come before the reset below: the logger still holds the number of the write end, and
    // what it has queued has to go out first.
    install(Filter::parse("off"), 2);
    write_end_.reset();
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
    // read() gives 0 at the end of the pipe and -1 on an error. Without this check a failed read
    // would pass for short output.
    EXPECT_EQ(got, 0) << "reading the pipe failed";
    return text;
  }

  Fd read_end_;
  Fd write_end_;
};

TEST_F(LogToPipe, WritesAdmittedRecordsAsWholeLines) {
  install_on_pipe("Velmora=info,Velmora::cache=debug");
  // enabled() knows only the level, not the target, so it answers for the maximum of all
  // directives: Debug passes because of Velmora::cache. The second statement below therefore gets
  // past this check and must be refused by its target's own level.
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));

  VELMORA_LOG(Level::Info, "Velmora", "Could not read config file: " + std::to_string(2));
  VELMORA_LOG(Level::Debug, "Velmora", "below this target's level");
  VELMORA_LOG(Level::Debug, "Velmora::cache", "two\nlines");
  VELMORA_LOG(Level::Error, "Other", "no directive for this target");
  VELMORA_LOG(Level::Trace, "Velmora::cache", "above the maximum");

  EXPECT_EQ(drain(),
            "[INFO  Velmora] Could not read config file: 2\n"
            "[DEBUG Velmora::cache] two\n"
            "    lines\n");
}

TEST_F(LogToPipe, ReinstallingReplacesFilterAndDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd other_read(ends[0]), other_write(ends[1]);

  // The line logged under this filter belongs to the other pipe even though a new descriptor is
  // installed right after it, so the switch must neither lose it nor redirect it.
  install(Filter::parse("trace"), other_write.get());
  VELMORA_LOG(Level::Debug, "Velmora", "to the other pipe");
  install_on_pipe("error");
  EXPECT_FALSE(enabled(Level::Warn));
  VELMORA_LOG(Level::Warn, "Velmora", "dropped");
  VELMORA_LOG(Level::Error, "Velmora", "to this pipe");

  EXPECT_EQ(drain(), "[ERROR Velmora] to this pipe\n");
  // With this last write end closed, a pipe that received nothing reads as 0 and fails the
  // assertion below, instead of blocking the test forever.
  other_write.reset();
  char buffer[256];
  ssize_t got = ::read(other_read.get(), buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, got), "[DEBUG Velmora] to the other pipe\n");
}

TEST_F(LogToPipe, DisabledStatementDoesNotEvaluateItsMessage) {
  install_on_pipe("Velmora=info");
  // Counts how often the message is built: still 0 after the Debug and Trace statements, 1 after
  // the Info one, and still 1 after the Error one under "off".
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("built");
  };

  VELMORA_LOG(Level::Debug, "Velmora", message());
  VELMORA_LOG(Level::Trace, "Velmora", message());
  EXPECT_EQ(evaluated, 0) << "a level above the maximum must not build its message";

  VELMORA_LOG(Level::Info, "Velmora", message());
  EXPECT_EQ(evaluated, 1);

  install(Filter::parse("off"), write_end_.get());
  VELMORA_LOG(Level::Error, "Velmora", message());
  EXPECT_EQ(evaluated, 1) << "with \"off\" even errors must not build their message";

  EXPECT_EQ(drain(), "[INFO  Velmora] built\n");
}

// Threads log at once, some lines longer than a pipe writes atomically, while
// another thread keeps reinstalling the same filter; a reader drains the pipe
// meanwhile, more slowly than the writers fill it. Every line that arrives
// must be whole, once, in each thread's order, and what did not arrive must
// be counted by the notices of dropped lines.
TEST_F(LogToPipe, ConcurrentWritersNeverInterleave) {
  // Must not exceed 10: the check below reads the thread's number back from a single digit.
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  auto message_of = [](int thread, int record) {
    // Records 0, 7, 14 and so on carry 6000 bytes of padding, above the 4096 that Linux writes to
    // a pipe atomically; the others carry 40 to 52. Each thread pads with its own letter, so a
    // line mixed from two threads cannot equal an expected one.
    std::size_t padding = record % 7 == 0 ? 6000 : 40 + record % 13;
    return "t" + std::to_string(thread) + " n" + std::to_string(record) + " " +
           std::string(padding, static_cast<char>('a' + thread));
  };

  install_on_pipe("Velmora::connection=info");
  const int fd = write_end_.get();
  std::string received;
  // Only this thread touches the received text until it is joined; the checks read it afterwards.
  // It ends when the write end is closed.
  std::thread reader([&] {
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
  });
  // Filter and descriptor are the same each time, so reinstalling changes nothing about what is
  // admitted, and a line that vanishes uncounted was lost in the switch.
  std::thread reinstaller([&] {
    for (int i = 0; i < 200; ++i) install(Filter::parse("Velmora::connection=info"), fd);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r)
        VELMORA_LOG(Level::Info, "Velmora::connection", message_of(t, r));
    });
  // All writers have to be done before "end" is logged, or a record could follow it and fail the
  // check that it is last.
  for (auto& writer : writers) writer.join();
  reinstaller.join();
  // A line that waits for the reader, so that it reports the drops before it.
  write_always(Level::Info, "Velmora::connection", "end");
  // Install, close, join, in this order: the logger lets go of the pipe, closing it ends the
  // reader's loop, and only then can the join return.
  install(Filter::parse("off"), 2);
  write_end_.reset();
  reader.join();

  constexpr std::string_view kDropped = "[WARN  Velmora] ";
  constexpr std::string_view kDroppedTail = " log lines dropped: standard error took none of them in time";
  // For each thread, the lowest record number that may still arrive.
  std::vector<int> next(kThreads, 0);
  int arrived = 0;
  long dropped = 0;
  bool ended = false;
  std::size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    auto end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    std::string_view line(received.data() + start, end - start);
    start = end + 1;
    ++lines;
    ASSERT_FALSE(ended) << "line " << lines << " follows the last one";

    if (line.starts_with(kDropped) && line.ends_with(kDroppedTail)) {
      // The conversion stops at the blank after the number, so the rest of the notice need not be
      // cut off. The counts are added up, so each notice has to cover only the drops since the one
      // before.
      dropped += std::stol(std::string(line.substr(kDropped.size())));
      continue;
    }
    if (line == "[INFO  Velmora::connection] end") {
      ended = true;
      continue;
    }
    constexpr std::string_view header = "[INFO  Velmora::connection] t";
    ASSERT_TRUE(line.starts_with(header)) << "line " << lines << " begins: " << line.substr(0, 60);
    int thread = line[header.size()] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    // Lines may be missing (dropped), never repeated, cut or out of order.
    bool whole = false;
    // Searching upward from the next expected record allows gaps but no step back. If 5 is next
    // and 9 arrives, 10 becomes next, and a second 9 or a late 7 then matches nothing.
    for (int record = next[thread]; record < kRecords && !whole; ++record) {
      if (line == "[INFO  Velmora::connection] " + message_of(thread, record)) {
        next[thread] = record + 1;
        whole = true;
      }
    }
    ASSERT_TRUE(whole) << "line " << lines << " is no later record of thread " << thread << " whole: "
                       << line.substr(0, 60);
    ++arrived;
  }
  EXPECT_TRUE(ended) << "the line that waits for the reader did not arrive";
  // 8 threads with 150 records each make 1200. The "end" line and the notices themselves are
  // counted on neither side.
  EXPECT_EQ(arrived + dropped, kThreads * kRecords)
      << arrived << " lines arrived, " << dropped << " counted as dropped";
}

// Standard error is full and its reader stalls: logging goes on without
// waiting, what does not fit the queue is dropped and counted, and the line
// the operator asked for, logged last, still arrives whole once the reader
// reads again, after the notice of the drops.
TEST_F(LogToPipe, FullPipeDropsOrdinaryLinesButNotTheRequestedOne) {
  constexpr int kLines = 5000;  // 500 KB: far more than the queue holds
  // Lets the loop below stop with EAGAIN once the pipe is full instead of blocking. The flag
  // belongs to the open pipe end, so the logger's writes through the same descriptor do not block
  // either.
  ASSERT_EQ(::fcntl(write_end_.get(), F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (const std::string block(4096, 'x');;) {
    const ssize_t n = ::write(write_end_.get(), block.data(), block.size());
    if (n <= 0) break;
    // Remembers how much filler precedes the log, so that it can be cut off before the lines are
    // checked.
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  install_on_pipe("info");
  for (int i = 0; i < kLines; ++i) VELMORA_LOG(Level::Info, "Velmora", "line " + std::string(80, 'a'));
  // The reader starts only after this call, so it has to return while the pipe is still full.
  write_always(Level::Info, "Velmora", "Statistics: entries=1");

  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
  });
  install(Filter::parse("off"), 2);  // waits until the queue is out
  write_end_.reset();
  reader.join();

  ASSERT_GE(received.size(), filled);
  std::string_view log = std::string_view(received).substr(filled);
  const std::string line = format_line(Level::Info, "Velmora", "line " + std::string(80, 'a'));
  // Lines and notices of drops, as many of each as the reader's pace made
  // (the writer tells of the drops so far whenever the pipe takes a line
  // again), then the requested line.
  constexpr std::string_view kNotice = "[WARN  Velmora] ";
  constexpr std::string_view kTail = " log lines dropped: standard error took none of them in time\n";
  std::size_t arrived = 0, dropped = 0, notices = 0;
  // Takes known lines and notices off the front until something else comes. That rest must be
  // exactly the requested line, so a cut or garbled line shows up in the comparison after the
  // loop.
  for (;;) {
    if (log.starts_with(line)) {
      log.remove_prefix(line.size());
      ++arrived;
    } else if (log.starts_with(kNotice)) {
      log.remove_prefix(kNotice.size());
      // The prefix is already removed, so the number runs up to the first blank. That blank is
      // left in place because the expected tail begins with it.
      dropped += std::stoul(std::string(log.substr(0, log.find(' '))));
      log.remove_prefix(log.find(' '));
      ASSERT_TRUE(log.starts_with(kTail)) << log.substr(0, 200);
      log.remove_prefix(kTail.size());
      ++notices;
    } else {
      break;
    }
  }
  EXPECT_GT(notices, 0u);
  EXPECT_EQ(log, "[INFO  Velmora] Statistics: entries=1\n");
  EXPECT_EQ(arrived + dropped, static_cast<std::size_t>(kLines));
  EXPECT_GT(dropped, 0u);
}

// The priority prefix appears only when JOURNAL_STREAM names the very file
// the logger writes to; otherwise the lines are the plain ones.
TEST_F(LogToPipe, PriorityPrefixOnlyOnTheJournalStream) {
  using Value = std::optional<std::string> (*)(const struct stat&);  // nullopt: unset
  constexpr std::string_view kPlain =
      "[ERROR Velmora] e\n[WARN  Velmora] w\n    second line\n[INFO  Velmora] i\n"
      "[DEBUG Velmora] d\n[TRACE Velmora] t\n[INFO  Velmora] entries=1\n";
  // Error is 3, warn 4, info 6, and debug and trace share 7. The journal takes every line as an
  // entry of its own, so a continuation line repeats the prefix of its message.
  constexpr std::string_view kPrefixed =
      "<3>[ERROR Velmora] e\n<4>[WARN  Velmora] w\n<4>    second line\n<6>[INFO  Velmora] i\n"
      "<7>[DEBUG Velmora] d\n<7>[TRACE Velmora] t\n<6>[INFO  Velmora] entries=1\n";
  struct Case {
    const char* name;
    Value journal_stream;  // from the pipe's status
    std::string_view expected;
  };
  // Static, so that the table's lambdas can use it without a capture; with a capture they would
  // not convert to plain function pointers.
  static constexpr auto number = [](auto n) { return std::to_string(n); };
  // Only the first row gives the pipe's device and inode as "device:inode" in decimal. The others
  // are unset, empty or one step off, and each must leave the lines plain.
  static constexpr Case cases[] = {
      {"names the pipe", [](const struct stat& s) -> std::optional<std::string> {
         return number(s.st_dev) + ":" + number(s.st_ino);
       }, kPrefixed},
      {"unset", [](const struct stat&) -> std::optional<std::string> { return std::nullopt; }, kPlain},
      {"another inode", [](const struct stat& s) -> std::optional<std::string> {
         return number(s.st_dev) + ":" + number(s.st_ino + 1);
       }, kPlain},
      {"another device", [](const struct stat& s) -> std::optional<std::string> {
         return number(s.st_dev + 1) + ":" + number(s.st_ino);
       }, kPlain},
      {"no colon", [](const struct stat& s) -> std::optional<std::string> {
         return number(s.st_dev) + number(s.st_ino);
       }, kPlain},
      {"trailing text", [](const struct stat& s) -> std::optional<std::string> {
         return number(s.st_dev) + ":" + number(s.st_ino) + "x";
       }, kPlain},
      {"empty", [](const struct stat&) -> std::optional<std::string> { return ""; }, kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh pipe for each case
    struct stat pipe_status {};
    // The value is built from the status of the very descriptor that the logger will write to. It
    // is set before the logger is installed and removed only after the last line is logged.
    ASSERT_EQ(::fstat(write_end_.get(), &pipe_status), 0);
    if (auto value = c.journal_stream(pipe_status))
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
    // At trace all five levels get through, so one run shows the prefix of each.
    install_on_pipe("trace");
    VELMORA_LOG(Level::Error, "Velmora", "e");
    VELMORA_LOG(Level::Warn, "Velmora", "w\nsecond line");
    VELMORA_LOG(Level::Info, "Velmora", "i");
    VELMORA_LOG(Level::Debug, "Velmora", "d");
    VELMORA_LOG(Level::Trace, "Velmora", "t");
    // The statistics line goes out at info whatever the filter.
    install_on_pipe("error");
    // The filter now stops at errors, so an ordinary info statement would be dropped; this line
    // must still arrive, with the same prefix rule as the others.
    write_always(Level::Info, "Velmora", "entries=1");
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(drain(), c.expected);
  }
}

}  // namespace
}  // namespace velmora::log
