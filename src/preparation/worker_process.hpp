// run_worker: one preparation in a process of its own.
//
// The daemon never runs the preparer itself: a library is untrusted input
// to a large parser, so the preparer runs in the worker executable
// (vrel_prepare_worker), started by fork and exec from the preparation's own
// thread. Between the two the child makes only system calls: the library on
// descriptor 0, the module file on 1, the result pipe on 2, nothing else
// open; every capability dropped (bounding, ambient, effective, permitted,
// inheritable), PR_SET_NO_NEW_PRIVS, limits on CPU time, memory and output
// size (RLIMIT_FSIZE, which memory files obey), no core file, SCHED_IDLE
// and the idle I/O class, and death with its parent. The worker installs
// its own system-call allow-list before it reads a byte. The daemon kills it
// past its deadline.
//
//   auto outcome = run_worker(path, library_fd, module_fd, limits_for(size));
//   if (!outcome) warn(outcome.error().message());   // crashed, hung, refused
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "error.hpp"

namespace velmora::preparation {

struct WorkerLimits {
  std::chrono::seconds cpu{60};        // RLIMIT_CPU: SIGXCPU, then SIGKILL a second later
  std::uint64_t memory = 0;            // RLIMIT_AS in bytes; 0: none (sanitizer builds)
  std::uint64_t output = 0;            // RLIMIT_FSIZE in bytes: a write past it is SIGXFSZ
  std::chrono::milliseconds deadline{60'000};  // wall time, then SIGKILL
};

// The limits for a library of `size` bytes: time and memory grow with it.
WorkerLimits limits_for(std::uint64_t size);

// What the worker reported, for a copy it wrote whole.
struct WorkerCopy {
  bool randomized = false;
  std::string plain_reason;  // for a plain copy
  std::uint64_t units = 0;
  unsigned bits = 0;
  std::uint64_t reloc_list_offset = 0;
  std::uint64_t size = 0;
};

// Runs the worker at `program` on `library` (read) and `output` (an empty
// memory file it writes) within `limits`, and waits for it. Fails with
// "Preparation refused: REASON" for a library that the preparer refuses,
// "Preparation worker killed past its deadline of N ms", "... ended by
// signal N (...)" (SIGXFSZ: its output limit; SIGXCPU or SIGKILL: its CPU
// time; SIGSYS: a system call outside its allow-list), "... exited with
// status N", "... gave no result", or a system error of the start.
Result<WorkerCopy> run_worker(const std::string& program, int library, int output, const WorkerLimits& limits);

// Reads the worker's one result line: "randomized UNITS BITS OFFSET SIZE",
// "plain OFFSET SIZE REASON" or "refused REASON". For the worker and its
// tests.
Result<WorkerCopy> parse_result(std::string_view line);

}  // namespace velmora::preparation
