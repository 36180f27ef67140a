// Statistics: what the daemon has done since it started, for the operator.
//
// The listener writes them as one line when it receives SIGUSR1:
//
//   [INFO  Velmora] Statistics: entries=E bytes=B hits=H misses=M fills=F fill_failures=X
//   nofile=N evictions=V replacements=R sessions=S peak_sessions=P connections=C rejected=J errors=Z
//   unread=U withdrawn=W prepared=D randomized=A plain=L prepare_failures=K queued=Q
//
// (one line in the log). The cache keeps its own figures under its mutex,
// where it is held anyway; the sessions and the listener count the rest in
// Counters, without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velmora {

// Counted by sessions and the listener; relaxed atomics, read one by one.
struct Counters {
  std::atomic<std::uint64_t> hits{0};           // Found replies
  std::atomic<std::uint64_t> nofile{0};         // NoFile replies
  std::atomic<std::uint64_t> fill_failures{0};  // a root client's claimed filling that left no counted copy
  std::atomic<std::uint64_t> sessions{0};       // running now
  std::atomic<std::uint64_t> peak_sessions{0};  // the most at once
  std::atomic<std::uint64_t> connections{0};    // accepted
  std::atomic<std::uint64_t> rejected{0};       // accepted, then closed unserved
  std::atomic<std::uint64_t> errors{0};         // sessions that ended with an error
  std::atomic<std::uint64_t> unread{0};         // non-root replies sent and not yet taken, held now
  std::atomic<std::uint64_t> withdrawn{0};      // unread replies given up: their connections closed
  // The daemon's own preparation of listed libraries.
  std::atomic<std::uint64_t> prepared{0};          // copies prepared by a worker and put in the cache
  std::atomic<std::uint64_t> randomized{0};        // of those, copies with a fresh function order
  std::atomic<std::uint64_t> plain{0};             // of those, copies of the library's code unchanged
  std::atomic<std::uint64_t> prepare_failures{0};  // a worker that crashed, hung, overran or refused
  std::atomic<std::uint64_t> queued{0};            // preparations waiting now

  // sessions + 1, raising peak_sessions to it.
  void session_started();
  void session_ended() { sessions.fetch_sub(1, std::memory_order_relaxed); }
};

// Adds one to a counter, when there are counters.
inline void count(Counters* counters, std::atomic<std::uint64_t> Counters::*field) {
  if (counters) (counters->*field).fetch_add(1, std::memory_order_relaxed);
}

// Counted by the cache under its mutex.
struct CacheFigures {
  std::uint64_t entries = 0;       // keys in the index
  std::uint64_t bytes = 0;         // the counted total size
  std::uint64_t misses = 0;        // lookups without a usable entry for the key
  std::uint64_t fills = 0;         // entries finalized and counted
  std::uint64_t evictions = 0;     // by a limit, or expired at the back of the order of use
  std::uint64_t replacements = 0;  // by a fresh entry: the file changed or the copy expired

  bool operator==(const CacheFigures&) const = default;
};

// The message of the statistics record, "Statistics: entries=... withdrawn=W".
std::string statistics_message(const CacheFigures& cache, const Counters& counters);

}  // namespace velmora
