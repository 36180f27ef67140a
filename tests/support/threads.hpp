// Seeing from outside that a thread of this process is blocked.
#pragma once

#include <sys/types.h>

#include <functional>

namespace velmora::test {

// Waits (up to 20 s) until the thread `tid` of this process sits in a futex
// wait, as /proc/self/task/TID/syscall reports, on several reads in a row,
// so that a passing contention on some allocator lock is not taken for it.
// False when `over` turns true first (the thread got past its wait, or never
// had one) or the bound runs out.
bool blocked_in_futex_wait(pid_t tid, const std::function<bool()>& over);

}  // namespace velmora::test
