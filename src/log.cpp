#include "log.hpp"

#include <unistd.h>

#include <mutex>

namespace velmora::log {
namespace {

std::mutex g_mutex;
Filter g_filter;  // guarded by g_mutex
int g_fd = 2;     // guarded by g_mutex

}  // namespace

// Placeholder until the filter grammar lands: a bare level name only.
Filter Filter::parse(std::string_view spec, std::vector<std::string>*) {
  Filter filter;
  filter.directives.push_back({"", spec == "debug" ? Level::Debug : Level::Warn});
  return filter;
}

bool Filter::admits(Level level, std::string_view, std::string_view) const {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

void install(Filter filter, int fd) {
  std::lock_guard lock(g_mutex);
  max_level.store(static_cast<int>(filter.max_level()));
  g_filter = std::move(filter);
  g_fd = fd;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  static constexpr std::string_view names[] = {"OFF  ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  std::string line = "[";
  line += names[static_cast<int>(level)];
  line += ' ';
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::string line = format_line(level, target, message);
  std::lock_guard lock(g_mutex);
  if (!g_filter.admits(level, target, message)) return;
  [[maybe_unused]] auto written = ::write(g_fd, line.data(), line.size());
}

}  // namespace velmora::log
