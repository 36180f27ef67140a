#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "fd.hpp"

// The installed toml++ is built with exceptions (its ABI namespace is `ex`):
// toml::parse throws toml::parse_error rather than returning a parse_result.
static_assert(TOML_EXCEPTIONS, "config.cpp expects toml++ to report errors by exception");

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Checks that `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). A sequence cut short by a bad byte is reported with
// the length of its valid part; one that is bad from its lead byte or its
// second byte counts 1. Input that ends inside a sequence that was valid so
// far is "incomplete".
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto invalid = [](std::size_t length, std::size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(index);
  };
  const auto incomplete = [](std::size_t index) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  };
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };

  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return invalid(1, i);  // a continuation byte, C0, C1 or F5..FF as lead
    }
    if (i + 1 >= bytes.size()) return incomplete(i);
    if (at(i + 1) < low || at(i + 1) > high) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= bytes.size()) return incomplete(i);
      if (!continuation(at(i + k))) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Positions

// " at line L column C", or nothing when the reader knows no position.
std::string position_suffix(const toml::source_position& at) {
  if (!at) return {};
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// Where the reader's positions (line, and column in code points, both from 1)
// fall in the text it was given.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  // Byte offset at which line `number` begins; the text's end past the last.
  std::size_t start(std::size_t number) const {
    if (number == 0) return 0;
    return number <= starts_.size() ? starts_[number - 1] : text_.size();
  }

  // The line without its line feed.
  std::string_view line(std::size_t number) const {
    std::size_t begin = start(number);
    std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    return text_.substr(begin, end - begin);
  }

  // Byte offset of a position: the start of its line plus the bytes of the
  // code points before its column.
  std::size_t offset(const toml::source_position& at) const {
    std::string_view text = line(at.line);
    std::size_t points = 0, i = 0;
    for (; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (++points == at.column) break;
    }
    return start(at.line) + i;
  }

  // Whether the position is the '[' that opens its line (after blanks), which
  // is where a table header puts the tables it makes.
  bool opens_line_with_bracket(const toml::source_position& at) const {
    std::string_view text = line(at.line);
    std::size_t first = text.find_first_not_of(" \t");
    return first != std::string_view::npos && text[first] == '[' && at.column == first + 1;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// ---------------------------------------------------------------------------
// Settings

struct Setting {
  std::string_view name;
  std::string_view expected;  // what the message says a value should be
};

constexpr Setting kMaxCacheSize{"max_cache_size", "an unsigned 64-bit integer"};
constexpr Setting kMaxCacheEntries{"max_cache_entries", "an unsigned size"};
constexpr Setting kMaxConnectionsPerUser{"max_connections_per_user", "an unsigned 64-bit integer"};
constexpr Setting kMaxCopyAge{"max_copy_age", "an unsigned 64-bit integer"};
constexpr Setting kPrepare{"prepare", "a sequence of absolute path globs"};
constexpr Setting kPrepareMinSize{"prepare_min_size", "an unsigned 64-bit integer"};

const Setting* find_setting(std::string_view name) {
  for (const Setting* setting :
       {&kMaxCacheSize, &kMaxCacheEntries, &kMaxConnectionsPerUser, &kMaxCopyAge, &kPrepare, &kPrepareMinSize})
    if (setting->name == name) return setting;
  return nullptr;
}

std::string for_key(const Setting& setting) {
  return " for key `" + std::string(setting.name) + "`";
}

// A string between double quotes, with quotes, backslashes and control
// characters escaped: \" \\ \n \r \t \0, and \u{1b} (lower-case hex) for the
// rest of C0, DEL and C1.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto code_point = [&](unsigned value) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    out += "\\u{";
    out.append(digits, end);
    out += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          code_point(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, encoded C2 80..C2 9F
          code_point(static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A float as the shortest decimal that reads back to the same value, never in
// exponent form; a whole number keeps a ".0" so that it reads as a float.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 400> buffer;  // the longest, 2^-1074, needs 327
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  VELMORA_CHECK(ec == std::errc(), "float does not fit its text buffer");
  std::string text(buffer.data(), end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What was found where an integer belongs.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quoted(node.as_string()->get());
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    default:  // tables, and dates, times and date-times
      return "map";
  }
}

// The value of one setting: an integer of 0 or more that fits `Unsigned`.
template <typename Unsigned>
Result<Unsigned> read_setting(const Setting& setting, const toml::node& node) {
  const std::string where = for_key(setting) + position_suffix(node.source().begin);
  const auto* integer = node.as_integer();
  if (!integer)
    return fail("invalid type: " + found(node) + ", expected " + std::string(setting.expected) +
                where);
  const std::int64_t value = integer->get();
  bool fits = value >= 0;
  if constexpr (std::uint64_t{std::numeric_limits<Unsigned>::max()} <
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    fits = fits && static_cast<std::uint64_t>(value) <= std::numeric_limits<Unsigned>::max();
  if (!fits)
    return fail("invalid value: integer `" + std::to_string(value) + "`, expected " +
                std::string(setting.expected) + where);
  return static_cast<Unsigned>(value);
}

// The `prepare` list: an array of strings, each an absolute path of at most
// PATH_MAX - 1 bytes without a NUL, so that it can stand for a file that the
// daemon opens. An element that is no string or no such path names the
// element's own position.
Result<std::vector<std::string>> read_globs(const Setting& setting, const toml::node& node) {
  const auto* array = node.as_array();
  if (!array)
    return fail("invalid type: " + found(node) + ", expected " + std::string(setting.expected) +
                for_key(setting) + position_suffix(node.source().begin));
  constexpr std::size_t kLongest = 4095;
  std::vector<std::string> globs;
  for (auto&& element : *array) {
    const std::string where = for_key(setting) + position_suffix(element.source().begin);
    const auto* text = element.as_string();
    if (!text) return fail("invalid type: " + found(element) + ", expected an absolute path glob" + where);
    const std::string& glob = text->get();
    if (!glob.starts_with('/') || glob.size() > kLongest || glob.find('\0') != std::string::npos)
      return fail("invalid value: string " + quoted(glob) + ", expected an absolute path glob" + where);
    globs.push_back(glob);
  }
  return globs;
}

// ---------------------------------------------------------------------------
// Parsing

std::optional<toml::table> parse_or_nothing(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Whether a table header made any table of this tree.
bool has_header_table(const toml::node& node, const LineIndex& lines) {
  if (const auto* table = node.as_table()) {
    if (lines.opens_line_with_bracket(table->source().begin)) return true;
    for (auto&& [key, value] : *table)
      if (has_header_table(value, lines)) return true;
  } else if (const auto* array = node.as_array()) {
    for (auto&& element : *array)
      if (has_header_table(element, lines)) return true;
  }
  return false;
}

// toml++ refuses a key defined twice in one table as a syntax error, raised
// where the second value starts. When that second definition is a setting on
// a key/value line of the root section, the fault is a repeated setting,
// which this returns.
const Setting* repeated_setting(std::string_view text, const toml::parse_error& error) {
  constexpr std::string_view kRedefinition =
      "Error while parsing key-value pair: cannot redefine existing ";
  if (!error.description().starts_with(kRedefinition)) return nullptr;
  const toml::source_position at = error.source().begin;
  if (!at) return nullptr;
  const LineIndex lines(text);
  const std::size_t line_start = lines.start(at.line);

  // First, what stands on the line before the value must read as a whole
  // `setting =` by itself: then the definition is a key/value line of its
  // own, not a key inside an inline table, and not a dotted key.
  std::string head(text.substr(line_start, lines.offset(at) - line_start));
  head += '0';
  const auto probe = parse_or_nothing(head);
  if (!probe || probe->size() != 1 || !probe->begin()->second.is_integer()) return nullptr;
  const Setting* setting = find_setting(probe->begin()->first.str());
  if (!setting) return nullptr;

  // Then, no table header may stand before that line, or the key belongs to
  // that header's table. The lines before were accepted already, so they
  // parse by themselves.
  const auto before = parse_or_nothing(text.substr(0, line_start));
  if (!before) return nullptr;
  for (auto&& [key, value] : *before)
    if (has_header_table(value, lines)) return nullptr;
  return setting;
}

}  // namespace

Result<Config> parse_config(std::string_view bytes) {
  // 1. The bytes must be UTF-8; toml++ does not count a leading byte order
  //    mark in its positions, so neither does anything below.
  if (auto error = utf8_error(bytes)) return fail(*error);
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // 2. The whole document must be TOML, tables that are ignored included.
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    if (const Setting* setting = repeated_setting(text, error))
      return fail("duplicate field `" + std::string(setting->name) + "`" +
                  position_suffix(error.source().begin));
    return fail(std::string(error.description()) + position_suffix(error.source().begin));
  }

  // 3. The settings among the root's keys, in the order in which they stand
  //    in the file (toml++ keeps a table sorted by key), so that the first bad
  //    one in the file is the one reported.
  struct Found {
    const Setting* setting;
    const toml::key* key;
    const toml::node* value;
  };
  std::vector<Found> settings;
  for (auto&& [key, value] : root)
    if (const Setting* setting = find_setting(key.str())) settings.push_back({setting, &key, &value});
  std::ranges::sort(settings, [](const Found& a, const Found& b) {
    return a.key->source().begin < b.key->source().begin;
  });

  // 4. Read each value; the first failure fails the whole record.
  Config config;
  for (const Found& entry : settings) {
    if (entry.setting == &kMaxCacheSize)
      config.max_cache_size = VELMORA_TRY(read_setting<std::uint64_t>(*entry.setting, *entry.value));
    else if (entry.setting == &kMaxCacheEntries)
      config.max_cache_entries = VELMORA_TRY(read_setting<std::size_t>(*entry.setting, *entry.value));
    else if (entry.setting == &kPrepare)
      config.prepare = VELMORA_TRY(read_globs(*entry.setting, *entry.value));
    else if (entry.setting == &kPrepareMinSize)
      config.prepare_min_size = VELMORA_TRY(read_setting<std::uint64_t>(*entry.setting, *entry.value));
    else if (entry.setting == &kMaxConnectionsPerUser)
      config.max_connections_per_user =
          VELMORA_TRY(read_setting<std::uint64_t>(*entry.setting, *entry.value));
    else
      config.max_copy_age = VELMORA_TRY(read_setting<std::uint64_t>(*entry.setting, *entry.value));
  }
  return config;
}

namespace {

// Reads until end of file, retrying reads that a signal interrupted.
Result<std::string> read_all(int fd) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  std::size_t used = 0;
  for (;;) {
    if (bytes.size() - used < kChunk) bytes.resize(std::max(bytes.size() * 2, used + kChunk));
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

namespace {

// What stands at a path instead of a regular file, for the message.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

}  // namespace

Result<Config> read_config_file(const char* path) {
  // Non-blocking, so that opening a FIFO (or a device) returns at once; only
  // a regular file is then read. A symbolic link to one is followed, as
  // administrators keep configuration that way.
  Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return fail_errno();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_errno();
  if (S_ISDIR(status.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail(std::string(kind_of(status.st_mode)) + ", not a regular file");
  std::string bytes = VELMORA_TRY(read_all(file.get()));
  file.reset();  // closed before parsing, whatever the outcome
  return parse_config(bytes);
}

}  // namespace velmora
