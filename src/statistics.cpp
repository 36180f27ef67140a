/*
 * Keeps the highest number of concurrent sessions without a lock, and renders the cache's figures
 * and the shared counters as one line of name=value pairs.
 */
#include "statistics.hpp"

namespace velmora {

void Counters::session_started() {
  // fetch_add returns the count before this session, hence the + 1; a separate load could miss a
  // peak that another thread's end had already lowered.
  const std::uint64_t now = sessions.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t peak = peak_sessions.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so a lower count never overwrites a higher one: of two starts
  // that got 4 and 5, the one with 4 stops once it sees 5.
  while (peak < now && !peak_sessions.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

std::string statistics_message(const CacheFigures& cache, const Counters& counters) {
  std::string text = "Statistics:";
  const auto add = [&](const char* name, std::uint64_t value) {
    text += ' ';
    text += name;
    text += '=';
    text += std::to_string(value);
  };
  const auto load = [](const std::atomic<std::uint64_t>& value) {
    // Counters are read one by one while sessions run, so the line is no snapshot: sessions=5 can
    // appear beside peak_sessions=4 before the peak is raised.
    return value.load(std::memory_order_relaxed);
  };
  add("entries", cache.entries);
  add("bytes", cache.bytes);
  add("hits", load(counters.hits));
  add("misses", cache.misses);
  add("fills", cache.fills);
  add("fill_failures", load(counters.fill_failures));
  add("nofile", load(counters.nofile));
  add("evictions", cache.evictions);
  add("replacements", cache.replacements);
  add("sessions", load(counters.sessions));
  add("peak_sessions", load(counters.peak_sessions));
  add("connections", load(counters.connections));
  add("rejected", load(counters.rejected));
  add("errors", load(counters.errors));
  add("unread", load(counters.unread));
  add("withdrawn", load(counters.withdrawn));
  add("prepared", load(counters.prepared));
  add("randomized", load(counters.randomized));
  add("plain", load(counters.plain));
  add("prepare_failures", load(counters.prepare_failures));
  add("queued", load(counters.queued));
  return text;
}

}  // namespace velmora
