// The preparer's outcomes: a value, or the Refusal that says why not.
//
//   Outcome<Image> image = read_image(bytes);
//   if (!image) return std::unexpected(image.error());
//   ...
//   return refuse("a section lies outside the file");
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include "velmora/preparer.hpp"

namespace velmora::preparer {

template <typename T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(std::string reason) {
  return std::unexpected(Refusal{std::move(reason)});
}

// An address or offset as reasons print it.
inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace velmora::preparer
