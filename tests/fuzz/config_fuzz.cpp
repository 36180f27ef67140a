// Fuzzes parse_config with arbitrary file contents.
//
// Whatever the bytes, the reader returns a Config or an error with a
// message, never crashes, and gives the same answer twice. Bytes that are
// not UTF-8 fail with the message that names the first bad sequence, which
// this target works out on its own from the table of well-formed sequences;
// a Config read from the rest holds only values that a signed 64-bit TOML
// integer can have.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace {

using velmora::Config;
using velmora::Result;

[[noreturn]] void failed(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "config_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The well-formed UTF-8 byte sequences, one row per range of lead bytes:
// the lead's range, then the range of each byte that follows it.
struct Row {
  unsigned char lead_low, lead_high;
  int width;
  unsigned char low[3], high[3];
};
constexpr Row kWellFormed[] = {
    {0xC2, 0xDF, 2, {0x80}, {0xBF}},
    {0xE0, 0xE0, 3, {0xA0, 0x80}, {0xBF, 0xBF}},
    {0xE1, 0xEC, 3, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xED, 0xED, 3, {0x80, 0x80}, {0x9F, 0xBF}},
    {0xEE, 0xEF, 3, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xF0, 0xF0, 4, {0x90, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF1, 0xF3, 4, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF4, 0xF4, 4, {0x80, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}},
};

// The reader's message for the first ill-formed sequence, if there is one:
// its start, and how many of its bytes were right (at least 1), or that the
// input ends while the sequence could still have been completed.
std::optional<std::string> expected_utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Row* row = nullptr;
    for (const Row& candidate : kWellFormed)
      if (lead >= candidate.lead_low && lead <= candidate.lead_high) row = &candidate;
    const auto invalid = [&](std::size_t length) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
             std::to_string(i);
    };
    if (row == nullptr) return invalid(1);
    for (int k = 1; k < row->width; ++k) {
      if (i + k >= text.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < row->low[k - 1] || byte > row->high[k - 1]) return invalid(k);
    }
    i += row->width;
  }
  return std::nullopt;
}

// toml++ 3.3.0 reaches __builtin_unreachable() when it asks whether one of
// these code points is whitespace (is_non_ascii_horizontal_whitespace): the
// non-whitespace ones of its lookup blocks 0, 11 and 63, for instance the
// "Д" of the bare key in "kД = 1". What follows is undefined, and UBSan stops
// on each, so inputs that hold one are not run.
bool trips_toml_whitespace_table(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = width == 1 ? lead : lead & (0x7F >> width);
    for (int k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += width;
    if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) continue;
    const auto block = (c - 0xA0) / 0x3FA;
    if (block == 0 || block == 11 || block == 63) return true;
  }
  return false;
}

bool same_outcome(const Result<Config>& a, const Result<Config>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message() == b.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> utf8 = expected_utf8_error(bytes);
  if (!utf8 && trips_toml_whitespace_table(bytes)) return -1;

  const Result<Config> config = velmora::parse_config(bytes);

  if (!same_outcome(config, velmora::parse_config(bytes))) failed("two reads of the same bytes differ");

  if (!config) {
    const std::string& message = config.error().message();
    if (message.empty()) failed("error without a message");
    if (utf8 && message != *utf8) failed("wrong message for ill-formed UTF-8", message);
    return 0;
  }

  if (utf8) failed("ill-formed UTF-8 accepted", *utf8);
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (config->max_cache_size && *config->max_cache_size > kLargest)
    failed("max_cache_size beyond a TOML integer");
  if (config->max_cache_entries && *config->max_cache_entries > kLargest)
    failed("max_cache_entries beyond a TOML integer");
  if (config->max_copy_age && *config->max_copy_age > kLargest)
    failed("max_copy_age beyond a TOML integer");
  return 0;
}
