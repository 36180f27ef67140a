// Reading the configuration: the bytes-to-record rules, the messages of every
// kind of failure, and reading the file from disk.
#include "config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "fd.hpp"
#include "support/fds.hpp"

namespace velmora {
namespace {

using namespace std::string_view_literals;

// A row describes one outcome. With error set, the loop compares the message alone and ignores
// size and entries, so kNone there is only a filler. With error null, both optionals are compared,
// and kNone then demands that the setting is absent.
struct ParseCase {
  const char* name;
  std::string_view input;
  std::optional<std::uint64_t> size;       // expected on success
  std::optional<std::size_t> entries;      // expected on success
  const char* error;                       // expected message; nullptr: success
};

// nullopt converts to either optional type of the row. It is not the same expectation as 0: "zero
// is a limit" wants a present value of 0, while "empty file" wants no value.
constexpr auto kNone = std::nullopt;

// Lines and columns in the messages count from 1, and a column names the first character of the
// value: `max_cache_size` has 14 characters and " = " adds 3, so its value starts at column 18;
// `max_cache_entries` has 17, giving 21. The out-of-range integer differs: its 19 digits fill
// columns 18 to 36 and the error stands at 37, just past them. UTF-8 messages give a byte index
// from 0 instead, so a bad byte after the 6 bytes of "x = 1\n" is at index 6.
const ParseCase kParseCases[] = {
    // Absent, present and the integer forms.
    {"empty file", "", kNone, kNone, nullptr},
    {"comments only", "# limits\n   # none yet\n\n", kNone, kNone, nullptr},
    {"zero is a limit", "max_cache_size = 0\n", 0, kNone, nullptr},
    {"both set, other keys ignored",
     "name = \"x\"\nmax_cache_size = 65536\nmax_cache_entries = 100\nother = [1, \"a\"]\n", 65536,
     100, nullptr},
    {"hexadecimal", "max_cache_size = 0x400\n", 1024, kNone, nullptr},
    {"octal", "max_cache_entries = 0o755\n", kNone, 493, nullptr},
    {"binary", "max_cache_size = 0b1010\n", 10, kNone, nullptr},
    {"separators and plus", "max_cache_entries = +1_000\n", kNone, 1000, nullptr},
    {"largest signed 64-bit", "max_cache_size = 9223372036854775807\n", 9223372036854775807u,
     kNone, nullptr},
    {"beyond signed 64-bit is a syntax error", "max_cache_size = 9223372036854775808\n", kNone,
     kNone,
     "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 "
     "bits at line 1 column 37"},
    {"quoted key is the same key", "\"max_cache_size\" = 5\n", 5, kNone, nullptr},
    {"byte order mark", "\xEF\xBB\xBFmax_cache_size = 7\n", 7, kNone, nullptr},

    // Values of the wrong sign or kind; the position is where the value starts.
    {"negative", "max_cache_size = -1\n", kNone, kNone,
     "invalid value: integer `-1`, expected an unsigned 64-bit integer for key `max_cache_size` "
     "at line 1 column 18"},
    {"negative entries, indented", "  max_cache_entries\t=  -20\n", kNone, kNone,
     "invalid value: integer `-20`, expected an unsigned size for key `max_cache_entries` at line "
     "1 column 24"},
    {"string of digits", "max_cache_entries = \"12\"\n", kNone, kNone,
     "invalid type: string \"12\", expected an unsigned size for key `max_cache_entries` at line "
     "1 column 21"},
    {"string with escapes", "max_cache_size = \"a\\\"b\\\\c\\n\\r\\t\\u0000\\u001b\\u007f\\u0085é\"\n",
     kNone, kNone,
     "invalid type: string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\\u{7f}\\u{85}é\", expected an unsigned "
     "64-bit integer for key `max_cache_size` at line 1 column 18"},
    {"float", "max_cache_size = 1.5\n", kNone, kNone,
     "invalid type: floating point `1.5`, expected an unsigned 64-bit integer for key "
     "`max_cache_size` at line 1 column 18"},
    {"whole float keeps its point", "max_cache_size = 1e2\n", kNone, kNone,
     "invalid type: floating point `100.0`, expected an unsigned 64-bit integer for key "
     "`max_cache_size` at line 1 column 18"},
    {"large float without exponent", "max_cache_size = 1e20\n", kNone, kNone,
     "invalid type: floating point `100000000000000000000.0`, expected an unsigned 64-bit integer "
     "for key `max_cache_size` at line 1 column 18"},
    {"small float without exponent", "max_cache_size = -1.25e-7\n", kNone, kNone,
     "invalid type: floating point `-0.000000125`, expected an unsigned 64-bit integer for key "
     "`max_cache_size` at line 1 column 18"},
    {"shortest float", "max_cache_size = 0.1\n", kNone, kNone,
     "invalid type: floating point `0.1`, expected an unsigned 64-bit integer for key "
     "`max_cache_size` at line 1 column 18"},
    {"infinity", "max_cache_size = -inf\n", kNone, kNone,
     "invalid type: floating point `-inf`, expected an unsigned 64-bit integer for key "
     "`max_cache_size` at line 1 column 18"},
    {"not a number", "max_cache_entries = nan\n", kNone, kNone,
     "invalid type: floating point `NaN`, expected an unsigned size for key `max_cache_entries` "
     "at line 1 column 21"},
    {"boolean", "max_cache_entries = true\n", kNone, kNone,
     "invalid type: boolean `true`, expected an unsigned size for key `max_cache_entries` at line "
     "1 column 21"},
    {"array", "max_cache_size = [1]\n", kNone, kNone,
     "invalid type: sequence, expected an unsigned 64-bit integer for key `max_cache_size` at "
     "line 1 column 18"},
    {"inline table", "max_cache_entries = { a = 1 }\n", kNone, kNone,
     "invalid type: map, expected an unsigned size for key `max_cache_entries` at line 1 column "
     "21"},
    {"date-time", "max_cache_size = 1979-05-27T07:32:00Z\n", kNone, kNone,
     "invalid type: map, expected an unsigned 64-bit integer for key `max_cache_size` at line 1 "
     "column 18"},
    {"table header named like a setting", "[max_cache_size]\nx = 1\n", kNone, kNone,
     "invalid type: map, expected an unsigned 64-bit integer for key `max_cache_size` at line 1 "
     "column 1"},

    // Only the root table's own keys, spelled exactly, are settings.
    {"settings after a table header",
     "[limits]\nmax_cache_size = -1\nmax_cache_entries = \"x\"\n", kNone, kNone, nullptr},
    {"settings in a dotted or inline table",
     "a.max_cache_size = -1\nb = { max_cache_entries = true }\n", kNone, kNone, nullptr},
    {"upper-case key", "MAX_CACHE_SIZE = -1\nMax_Cache_Entries = \"x\"\n", kNone, kNone, nullptr},

    // A setting given twice; the position is that of the second value.
    {"duplicate with equal values", "max_cache_size = 1\nmax_cache_size = 1\n", kNone, kNone,
     "duplicate field `max_cache_size` at line 2 column 18"},
    {"duplicate spelled with quotes", "max_cache_entries = 1\nx = 2\n  'max_cache_entries' = 3\n",
     kNone, kNone, "duplicate field `max_cache_entries` at line 3 column 25"},
    {"duplicate after a dotted definition", "max_cache_size.a = 1\nmax_cache_size = 2\n", kNone,
     kNone, "duplicate field `max_cache_size` at line 2 column 18"},
    {"duplicate after lines that open with a bracket",
     "max_cache_size = 1\nlist = [\n  [1],\n]\nmax_cache_size = 2\n", kNone, kNone,
     "duplicate field `max_cache_size` at line 5 column 18"},
    {"duplicate after a byte order mark", "\xEF\xBB\xBFmax_cache_size = 1\nmax_cache_size = 1\n",
     kNone, kNone, "duplicate field `max_cache_size` at line 2 column 18"},
    {"repeated inside a table is a syntax error",
     "max_cache_size = 1\n[t]\nmax_cache_size = 1\nmax_cache_size = 1\n", kNone, kNone,
     "Error while parsing key-value pair: cannot redefine existing integer 'max_cache_size' at "
     "line 4 column 18"},
    {"repeated inside an array of tables is a syntax error",
     "[[t]]\nmax_cache_size = 1\nmax_cache_size = 1\n", kNone, kNone,
     "Error while parsing key-value pair: cannot redefine existing integer 'max_cache_size' at "
     "line 3 column 18"},
    {"repeated inside a sub-table of a dotted key is a syntax error",
     "a.x = 1\n[a.b]\nmax_cache_size = 1\nmax_cache_size = 1\n", kNone, kNone,
     "Error while parsing key-value pair: cannot redefine existing integer 'max_cache_size' at "
     "line 4 column 18"},
    {"repeated inside an inline table is a syntax error",
     "x = { max_cache_size = 1, max_cache_size = 1 }\n", kNone, kNone,
     "Error while parsing key-value pair: cannot redefine existing integer 'max_cache_size' at "
     "line 1 column 44"},
    {"repeated other key is a syntax error", "a = 1\na = 1\n", kNone, kNone,
     "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 column "
     "5"},

    // Failures elsewhere in the file leave no partial record.
    {"valid pair then a later syntax error",
     "max_cache_size = 1\nmax_cache_entries = 2\n[t]\nx = 1 2\n", kNone, kNone,
     "Error while parsing key-value pair: expected a comment or whitespace, saw '2' at line 4 "
     "column 7"},
    {"two bad settings, size first in the file", "max_cache_size = \"a\"\nmax_cache_entries = -1\n",
     kNone, kNone,
     "invalid type: string \"a\", expected an unsigned 64-bit integer for key `max_cache_size` at "
     "line 1 column 18"},
    {"two bad settings, entries first in the file",
     "max_cache_entries = -1\nmax_cache_size = \"a\"\n", kNone, kNone,
     "invalid value: integer `-1`, expected an unsigned size for key `max_cache_entries` at line "
     "1 column 21"},
    {"valid size, bad entries", "max_cache_size = 5\nmax_cache_entries = 1.0\n", kNone, kNone,
     "invalid type: floating point `1.0`, expected an unsigned size for key `max_cache_entries` "
     "at line 2 column 21"},

    // UTF-8 is checked before anything else.
    {"utf-8: invalid lead byte", "\xff"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: cut at the end", "ab\xe2\x82"sv, kNone, kNone,
     "incomplete utf-8 byte sequence from index 2"},
    {"utf-8: bad third byte", "ab\xe2\x82x"sv, kNone, kNone,
     "invalid utf-8 sequence of 2 bytes from index 2"},
    {"utf-8: four-byte cut at the end", "\xf0\x9f\x98"sv, kNone, kNone,
     "incomplete utf-8 byte sequence from index 0"},
    {"utf-8: bad fourth byte", "\xf0\x9f\x98x"sv, kNone, kNone,
     "invalid utf-8 sequence of 3 bytes from index 0"},
    {"utf-8: surrogate", "\xed\xa0\x80"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: above U+10FFFF", "\xf4\x90\x80\x80"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: overlong two bytes", "\xc0\x80"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: overlong three bytes", "\xe0\x80\x80"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: overlong four bytes, cut", "\xf0\x80"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf-8: bad byte after valid text", "x = 1\n\xe9t\xe9"sv, kNone, kNone,
     "invalid utf-8 sequence of 1 bytes from index 6"},
};

// Each case of the table: either the expected record or the expected message.
TEST(ParseConfig, ReadsSettingsAndReportsEveryFailure) {
  // The rows share one test body, and a failed ASSERT returns from it, so the rows after that one
  // do not run. A failed EXPECT lets the loop go on.
  for (const ParseCase& c : kParseCases) {
    // Adds the row's name to a failure raised during this pass. Without it a failure would give
    // only the source line, which is the same for each row.
    SCOPED_TRACE(c.name);
    Result<Config> read = parse_config(c.input);
    if (c.error) {
      // The streamed text is evaluated only when the assertion fails, which is when a record
      // exists, so reading through the result here has something to read. An absent setting prints
      // as 0, just like a real 0.
      ASSERT_FALSE(read.has_value()) << "read as size " << read->max_cache_size.value_or(0)
                                     << ", entries " << read->max_cache_entries.value_or(0);
      // The whole text is compared, position included, so a change of wording, of the quoted value
      // or of the column fails the row.
      EXPECT_EQ(read.error().message(), c.error);
    } else {
      // Must come before the record is read below: a failed result holds no record. The error is
      // fetched only if this assertion fails.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // Optionals are equal when both are empty or both hold equal values, so an absent setting
      // read as 0 would fail here.
      EXPECT_EQ(read->max_cache_size, c.size);
      EXPECT_EQ(read->max_cache_entries, c.entries);
    }
  }
}

// max_connections_per_user and max_copy_age: read like the two limits, each
// with texts of its own.
TEST(ParseConfig, PerUserLimitAndCopyAgeAreUnsigned64BitSettings) {
  using Field = std::optional<std::uint64_t> Config::*;
  // Pointers to members let one table and one loop check two different fields: each row names the
  // field that it looks at.
  constexpr Field kPerUser = &Config::max_connections_per_user;
  constexpr Field kAge = &Config::max_copy_age;
  // Like the rows of the first table, but with one expected value for the field the row selects.
  // On an error row neither field nor value is used, because a failed read gives no record to look
  // into.
  struct Case {
    const char* name;
    Field field;
    std::string_view input;
    std::optional<std::uint64_t> value;  // expected on success
    const char* error;                   // expected message; nullptr: success
  };
  // The same counting gives the columns here: `max_connections_per_user` has 24 characters, so its
  // value starts at 28, and `max_copy_age` has 12, so its value starts at 16. Zero and absent are
  // kept apart for both keys, and a key below a table header is not a setting, even with a value
  // that would be refused at the root.
  const Case cases[] = {
      {"per-user limit absent", kPerUser, "max_cache_size = 1\n", kNone, nullptr},
      {"per-user limit zero is a value of its own", kPerUser, "max_connections_per_user = 0\n", 0,
       nullptr},
      {"per-user limit beside the limits", kPerUser,
       "max_cache_entries = 3\nmax_connections_per_user = 0x10\n", 16, nullptr},
      {"per-user limit largest signed 64-bit", kPerUser,
       "max_connections_per_user = 9223372036854775807\n", 9223372036854775807u, nullptr},
      {"per-user limit after a table header is no setting", kPerUser,
       "[t]\nmax_connections_per_user = -1\n", kNone, nullptr},
      {"per-user limit negative", kPerUser, "max_connections_per_user = -8\n", kNone,
       "invalid value: integer `-8`, expected an unsigned 64-bit integer for key "
       "`max_connections_per_user` at line 1 column 28"},
      {"per-user limit string", kPerUser, "max_connections_per_user = \"8\"\n", kNone,
       "invalid type: string \"8\", expected an unsigned 64-bit integer for key "
       "`max_connections_per_user` at line 1 column 28"},
      {"per-user limit float", kPerUser, "max_connections_per_user = 8.0\n", kNone,
       "invalid type: floating point `8.0`, expected an unsigned 64-bit integer for key "
       "`max_connections_per_user` at line 1 column 28"},
      {"per-user limit twice", kPerUser, "max_connections_per_user = 8\nmax_connections_per_user = 8\n",
       kNone, "duplicate field `max_connections_per_user` at line 2 column 28"},
      {"a bad limit before the per-user limit fails the whole record", kPerUser,
       "max_cache_entries = true\nmax_connections_per_user = 8\n", kNone,
       "invalid type: boolean `true`, expected an unsigned size for key `max_cache_entries` at "
       "line 1 column 21"},
      {"copy age absent: copies never expire", kAge, "max_cache_size = 1\n", kNone, nullptr},
      {"copy age in seconds", kAge, "max_copy_age = 86400\n", 86400, nullptr},
      {"copy age zero is an age", kAge, "max_copy_age = 0\n", 0, nullptr},
      {"copy age largest", kAge, "max_copy_age = 9223372036854775807\n", 9223372036854775807u, nullptr},
      {"copy age negative", kAge, "max_copy_age = -5\n", kNone,
       "invalid value: integer `-5`, expected an unsigned 64-bit integer for key `max_copy_age` at "
       "line 1 column 16"},
      {"copy age string", kAge, "max_copy_age = \"1d\"\n", kNone,
       "invalid type: string \"1d\", expected an unsigned 64-bit integer for key `max_copy_age` at "
       "line 1 column 16"},
      {"copy age given twice", kAge, "max_copy_age = 1\nmax_copy_age = 2\n", kNone,
       "duplicate field `max_copy_age` at line 2 column 16"},
      {"copy age inside a table is no setting", kAge, "[rotation]\nmax_copy_age = -1\n", kNone, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is parsed for each row, so a bad setting that the row does not select still
    // makes it fail, as in the row where `max_cache_entries = true` spoils a valid per-user limit.
    Result<Config> read = parse_config(c.input);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // Applies the row's member pointer to the parsed record. Only that field is compared; what
      // stands beside it, such as `max_cache_entries = 3`, is left to the whole-record check after
      // the loop.
      EXPECT_EQ((*read).*(c.field), c.value);
    }
  }
  // Beside the other settings, each key keeps its own value.
  auto all = parse_config(
      "max_cache_entries = 3\nmax_copy_age = 2\nmax_connections_per_user = 5\nmax_cache_size = 4\n");
  // The four keys are given in another order than the record's fields and with four different
  // values, so two settings stored in each other's place would show up.
  ASSERT_TRUE(all) << all.error().message();
  // Compares the whole record. The prepare settings are not named, so they keep their initial
  // values and must be untouched by the parse as well. The parentheses stop the macro from taking
  // the commas inside the braces as argument separators.
  EXPECT_EQ(*all, (Config{.max_cache_size = 4, .max_cache_entries = 3, .max_connections_per_user = 5,
                          .max_copy_age = 2}));
}

// A wrong type of the setting itself is reported where the list should start, at column 11. A bad
// element is reported at its own place: in `prepare = ["/a", 7]` the bracket is at 11, the string
// fills 12 to 15 and the 7 is at 18. A non-string element is an invalid type; a string that is
// relative, empty or holds a NUL is an invalid value.
TEST(ParseConfig, PrepareIsAListOfAbsoluteGlobsAndItsMinimumSizeAnUnsigned64BitSetting) {
  struct Case {
    const char* name;
    std::string_view input;
    // Order counts, since vectors compare element by element. An absent key and an empty list both
    // give an empty vector, unlike min_size, where absent and 0 differ.
    std::vector<std::string> prepare;          // expected on success
    std::optional<std::uint64_t> min_size;     // expected on success
    const char* error;                         // expected message; nullptr: success
  };
  // Both keys are looked at in each success row, so a row that sets one of them also checks that
  // the other stays at its default.
  const Case cases[] = {
      {"absent: nothing prepared", "max_cache_size = 1\n", {}, kNone, nullptr},
      {"empty list", "prepare = []\n", {}, kNone, nullptr},
      {"globs in their order", "prepare = [\"/usr/lib/*.so*\", \"/opt/a/lib[xy].so\"]\nprepare_min_size = 1024\n",
       {"/usr/lib/*.so*", "/opt/a/lib[xy].so"}, 1024, nullptr},
      {"multi-line list", "prepare = [\n  \"/a\",\n  \"/b\",\n]\n", {"/a", "/b"}, kNone, nullptr},
      {"a string, not a list", "prepare = \"/usr/lib/*.so\"\n", {}, kNone,
       "invalid type: string \"/usr/lib/*.so\", expected a sequence of absolute path globs for key `prepare` "
       "at line 1 column 11"},
      {"an integer, not a list", "prepare = 5\n", {}, kNone,
       "invalid type: integer `5`, expected a sequence of absolute path globs for key `prepare` at line 1 "
       "column 11"},
      {"a table, not a list", "prepare = { a = 1 }\n", {}, kNone,
       "invalid type: map, expected a sequence of absolute path globs for key `prepare` at line 1 column 11"},
      {"an element that is no string", "prepare = [\"/a\", 7]\n", {}, kNone,
       "invalid type: integer `7`, expected an absolute path glob for key `prepare` at line 1 column 18"},
      {"a relative glob", "prepare = [\"/a\", \"lib/*.so\"]\n", {}, kNone,
       "invalid value: string \"lib/*.so\", expected an absolute path glob for key `prepare` at line 1 "
       "column 18"},
      {"an empty glob", "prepare = [\"\"]\n", {}, kNone,
       "invalid value: string \"\", expected an absolute path glob for key `prepare` at line 1 column 12"},
      {"a NUL in a glob", "prepare = [\"/a\\u0000b\"]\n", {}, kNone,
       "invalid value: string \"/a\\0b\", expected an absolute path glob for key `prepare` at line 1 column 12"},
      {"prepare twice", "prepare = []\nprepare = [\"/a\"]\n", {}, kNone,
       "duplicate field `prepare` at line 2 column 11"},
      {"inside a table it is no setting", "[other]\nprepare = 5\n", {}, kNone, nullptr},
      {"minimum size zero", "prepare_min_size = 0\n", {}, 0, nullptr},
      {"minimum size negative", "prepare_min_size = -1\n", {}, kNone,
       "invalid value: integer `-1`, expected an unsigned 64-bit integer for key `prepare_min_size` at line 1 "
       "column 20"},
      {"minimum size a string", "prepare_min_size = \"1M\"\n", {}, kNone,
       "invalid type: string \"1M\", expected an unsigned 64-bit integer for key `prepare_min_size` at line 1 "
       "column 20"},
      {"minimum size twice", "prepare_min_size = 1\nprepare_min_size = 1\n", {}, kNone,
       "duplicate field `prepare_min_size` at line 2 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> read = parse_config(c.input);
    if (c.error) {
      // Stops before error() is asked of a result that holds a record.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->prepare, c.prepare);
      EXPECT_EQ(read->prepare_min_size, c.min_size);
    }
  }
  // A path longer than any the daemon could open.
  auto long_glob = parse_config("prepare = [\"/" + std::string(4095, 'a') + "\"]\n");
  // The slash and 4095 letters make 4096 bytes, one more than fits: the Linux path limit of 4096
  // counts the terminating NUL.
  ASSERT_FALSE(long_glob);
  // Only the start is compared, which avoids spelling out the very long quoted glob. It is enough
  // to show that the value was refused, not its type.
  EXPECT_TRUE(long_glob.error().message().starts_with("invalid value: string \"/aaa"));
  // The other side of the boundary: the slash and 4094 letters make 4095 bytes, which must be
  // accepted.
  EXPECT_TRUE(parse_config("prepare = [\"/" + std::string(4094, 'a') + "\"]\n"));
}

// The installed example, with its settings uncommented, is a valid file;
// its per-user limit shows the default.
TEST(ParseConfig, ExampleConfigurationReadsWithEverySettingUncommented) {
  std::ifstream file(VELMORA_EXAMPLE_CONFIG);
  // Without this check an unopened file would yield an empty text, which parses well, and the test
  // would fail further down with no hint of the cause.
  ASSERT_TRUE(file) << VELMORA_EXAMPLE_CONFIG;
  std::string text, line;
  while (std::getline(file, line)) {
    // Only the leading # goes, and only where a key follows it directly; prose written as "# max"
    // stays a comment. A list spread over several commented lines would lose the # on its first
    // line alone and no longer parse, so the example has to keep each setting on one line. A
    // setting whose name starts otherwise needs its prefix added here.
    if (line.starts_with("#max_") || line.starts_with("#prepare")) line.erase(0, 1);
    // getline drops the newline, so it is put back. Line numbers in an error message therefore
    // match those of the example file, though columns on uncommented lines are one lower.
    text += line + "\n";
  }
  Result<Config> read = parse_config(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // For this and most of the settings below only presence is checked, so the example may change
  // its figures freely.
  EXPECT_TRUE(read->max_cache_size.has_value());
  EXPECT_TRUE(read->max_cache_entries.has_value());
  // This one is tied to the constant: changing the default without changing the example, or the
  // reverse, fails here. An absent setting also compares unequal.
  EXPECT_EQ(read->max_connections_per_user, kDefaultMaxConnectionsPerUser);
  EXPECT_TRUE(read->max_copy_age.has_value());
  // prepare has no absent state, so the example must list at least one glob to show that the line
  // was read.
  EXPECT_FALSE(read->prepare.empty());
  EXPECT_TRUE(read->prepare_min_size.has_value());
}

// The duplicate-field message depends on how the installed toml++ words and
// places its refusal of a redefined key: the description, and the position of
// the second value. A change there must show up here first.
TEST(ParseConfig, InstalledTomlReportsARedefinedKeyAtItsValue) {
  // The refusal arrives as an exception. If parse returns instead, FAIL records the failure and
  // leaves the test.
  try {
    (void)toml::parse("max_cache_size = 1\nmax_cache_size = 1\n");
    FAIL() << "toml++ accepted a redefined key";
  } catch (const toml::parse_error& error) {
    // The description carries no position; that is taken from source() below. The same wording
    // appears in the table's messages for keys repeated inside a table, while a repeated root
    // setting is reported as a duplicate field.
    EXPECT_EQ(error.description(),
              "Error while parsing key-value pair: cannot redefine existing integer "
              "'max_cache_size'");
    EXPECT_EQ(error.source().begin.line, 2u);
    EXPECT_EQ(error.source().begin.column, 18u);
  }
}

// A scratch directory inside the build tree (the tests' working directory).
class ReadConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal. The name is relative, so dir_ stays usable only while the working directory is
    // unchanged.
    char name[] = "config_test.XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  // rmdir removes only an empty directory, so a test that creates a file under a new name must add
  // that name to this list. Most tests create only some of them; unlink on an absent name just
  // fails, and the result is ignored. For the link it removes the link, not its target.
  void TearDown() override {
    for (const char* name : {"/vrel_cached.conf", "/fifo.conf", "/link.conf"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }

  // Writes the contents under a fixed name and returns the path. A second call in the same test
  // replaces the first contents, because O_TRUNC empties the existing file.
  std::string write_file(std::string_view contents) {
    std::string path = dir_ + "/vrel_cached.conf";
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // EXPECT is used because the function returns a string: ASSERT contains a plain return and
    // compiles only in a void function.
    EXPECT_TRUE(file.valid());
    // One write call has to take the whole contents; a short count fails the test instead of being
    // continued.
    EXPECT_EQ(::write(file.get(), contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    return path;
  }

  std::string dir_;
};

// A path that cannot be read as a regular file is an error, found without
// blocking (a FIFO that no writer opens would hold a read up for ever), and
// no descriptor stays open.
TEST_F(ReadConfigFile, AnythingButARegularFileIsAnError) {
  // path owns its text, since some rows build it from a temporary concatenation that a view would
  // outlive.
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first two rows expect the system's error text with its number, the last two a description
  // of the file type. The device row needs that type check: /dev/null reads as empty, and empty
  // input is a valid configuration.
  const Case cases[] = {
      {"missing file", dir_ + "/absent.conf", "No such file or directory (os error 2)"},
      {"a directory", dir_, "Is a directory (os error 21)"},
      {"a FIFO without writer", fifo, "a FIFO, not a regular file"},
      {"a character device", "/dev/null", "a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, just before the call, so that a leak is blamed on the row that
    // caused it.
    const std::size_t before = test::open_fd_count();
    Result<Config> read = read_config_file(c.path.c_str());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
    // The result is still alive here, so a descriptor held by the error itself would be counted
    // too.
    EXPECT_EQ(test::open_fd_count(), before) << "a descriptor was left open";
  }
}

// Administrators keep configuration behind symbolic links.
TEST_F(ReadConfigFile, SymbolicLinkToARegularFileIsFollowed) {
  // The returned path is not needed, as the file is to be reached through the link alone.
  write_file("max_cache_entries = 7\n");
  const std::string link = dir_ + "/link.conf";
  // The target has no directory part because a relative target is resolved from the directory that
  // holds the link. With dir_ in front it would be looked up below dir_ a second time.
  ASSERT_EQ(::symlink("vrel_cached.conf", link.c_str()), 0);
  Result<Config> read = read_config_file(link.c_str());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // False for an absent setting as well, so an empty record would not pass.
  EXPECT_EQ(read->max_cache_entries, 7u);
}

TEST_F(ReadConfigFile, ReadsARealFileAndClosesIt) {
  // Larger than one read's chunk, so that the buffer has to grow.
  std::string contents = "max_cache_size = 65536\nmax_cache_entries = 100\n";
  // The two settings must stand above this header, since keys below it would belong to the table.
  // The filler adds comment lines of 79 bytes (2 + 76 + the newline) until the text holds at least
  // 307200 bytes.
  contents += "[padding]\n";
  while (contents.size() < 300 * 1024) contents += "# " + std::string(76, '-') + "\n";
  std::string path = write_file(contents);
  // Counted after write_file has returned, so that its own descriptor does not enter the
  // comparison.
  std::size_t before = test::open_fd_count();
  Result<Config> read = read_config_file(path.c_str());
  // Checked before the fatal assertion below, so that a leak is reported even when the read
  // failed.
  EXPECT_EQ(test::open_fd_count(), before) << "the file's descriptor was left open";
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Positional values: size, then entries. The other fields keep their initial values, so the
  // filler must not have set any of them.
  EXPECT_EQ(*read, (Config{65536, 100}));

  // Same path, now cut down to 20 bytes. This covers the other way out: the file is read in full
  // but its contents are refused, and the descriptor must be closed then too.
  path = write_file("max_cache_size = -1\n");
  before = test::open_fd_count();
  read = read_config_file(path.c_str());
  EXPECT_EQ(test::open_fd_count(), before) << "the file's descriptor was left open";
  ASSERT_FALSE(read.has_value());
  // The same text that parse_config gives for this input in the table: reading from disk adds no
  // path to the message.
  EXPECT_EQ(read.error().message(),
            "invalid value: integer `-1`, expected an unsigned 64-bit integer for key "
            "`max_cache_size` at line 1 column 18");
}

}  // namespace
}  // namespace velmora
