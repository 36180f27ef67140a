/*
 * Samples a thread's current system call through /proc, about once a millisecond, and reports it
 * blocked after five futex sightings in a row.
 */
#include "support/threads.hpp"

#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velmora::test {
namespace {

bool in_futex_wait(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // For a running thread the file holds a word, not a number, so the read fails and counts as not
  // waiting.
  return (file >> number) && number == SYS_futex;
}

}  // namespace

bool blocked_in_futex_wait(pid_t tid, const std::function<bool()>& over) {
  constexpr int kReadsInARow = 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int seen = 0; seen < kReadsInARow;) {
    if (over() || std::chrono::steady_clock::now() > deadline) return false;
    seen = in_futex_wait(tid) ? seen + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !over();
}

}  // namespace velmora::test
