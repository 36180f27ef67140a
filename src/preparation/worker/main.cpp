// vrel_prepare_worker: prepares one library for the daemon, confined.
//
// Started by the daemon (run_worker) with the library on descriptor 0, the
// empty module file on 1 and the result pipe on 2, no capability, no new
// privileges and its limits set. Before it reads a byte it checks that it
// holds no capability and installs its system-call allow-list: from then on
// it can read and write the descriptors it was given, map memory and end,
// and any other call kills it (SIGSYS). It writes one line on descriptor 2:
//
//   randomized UNITS BITS OFFSET SIZE       exit 0
//   plain OFFSET SIZE REASON                exit 0
//   refused REASON                          exit 1
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "velmora/preparer.hpp"

namespace {

// Writes the whole line to descriptor 2 and ends at once: no exit handler
// runs after the filter, whatever a library registered.
[[noreturn]] void report(const std::string& line, int code) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(code);
}

bool holds_a_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  for (const auto& part : data)
    if (part.effective | part.permitted | part.inheritable) return true;
  return false;
}

// The allow-list: what the preparer and the C++ runtime need once running.
// No open, no exec, no socket, no process or thread, no executable mapping.
bool confine() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!filter) return false;
  bool ok = true;
  const auto allow = [&](int call) { ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0; };
  for (int call : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(pread64), SCMP_SYS(pwrite64), SCMP_SYS(lseek),
                   SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
                   SCMP_SYS(close), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                   SCMP_SYS(getrandom), SCMP_SYS(futex), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
                   SCMP_SYS(clock_gettime), SCMP_SYS(exit), SCMP_SYS(exit_group)})
    allow(call);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What the sanitizers' runtimes call while a test build prepares.
  for (int call : {SCMP_SYS(sched_yield), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(getpid),
                   SCMP_SYS(gettid), SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction), SCMP_SYS(prctl),
                   SCMP_SYS(sched_getaffinity)})
    allow(call);
#endif
  // Memory, never executable.
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  ok = ok && ::seccomp_load(filter) == 0;
  ::seccomp_release(filter);
  return ok;
}

}  // namespace

int main() {
  if (holds_a_capability()) report("refused the worker holds a capability\n", 1);
  if (!confine()) report("refused the system-call filter could not be installed\n", 1);

  velmora::preparer::Options options;
  auto copy = velmora::preparer::prepare_copy(0, 1, options);
  if (!copy) report("refused " + copy.error().reason + "\n", 1);
  if (copy->kind == velmora::preparer::CopyKind::Randomized)
    report("randomized " + std::to_string(copy->units) + " " + std::to_string(copy->bits) + " " +
               std::to_string(copy->reloc_list_offset) + " " + std::to_string(copy->size) + "\n",
           0);
  report("plain " + std::to_string(copy->reloc_list_offset) + " " + std::to_string(copy->size) + " " +
             (copy->plain_reason.empty() ? std::string("no reason given") : copy->plain_reason) + "\n",
         0);
}
