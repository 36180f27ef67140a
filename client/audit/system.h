/* The few system calls the audit module makes, raw, for x86-64 and aarch64
 * Linux: the module links nothing (not even libc, which would be loaded a
 * second time into every audited process's audit namespace). Each returns
 * what the kernel returns: a non-negative result, or -errno. Only calls that
 * both architectures' tables have are used (aarch64 has the generic table:
 * no open, poll or stat, but openat, ppoll and newfstatat). The build
 * compiles this module only for these two (client/CMakeLists.txt). */
#ifndef VELMORA_AUDIT_SYSTEM_H
#define VELMORA_AUDIT_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include <asm/unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
/* The number in rax, the arguments in rdi, rsi, rdx, r10, r8, r9; the
 * kernel's result in rax, rcx and r11 overwritten. */
static inline long sys_call6(long number, long a, long b, long c, long d, long e, long f) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__) && !defined(__ILP32__)
/* The number in x8, the arguments in x0 to x5; the kernel's result in x0,
 * every other register kept. */
static inline long sys_call6(long number, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
#else
#error "the audit module's system calls are written for x86-64 and aarch64 (64-bit) only"
#endif

#define sys_call(number, a, b, c, d) sys_call6((number), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)

static inline long sys_openat(int dir, const char* path, int flags) {
  return sys_call(__NR_openat, dir, path, flags, 0);
}
static inline long sys_close(int fd) { return sys_call(__NR_close, fd, 0, 0, 0); }
static inline long sys_getcwd(char* buffer, size_t size) { return sys_call(__NR_getcwd, buffer, size, 0, 0); }
static inline long sys_read(int fd, void* buffer, size_t size) {
  return sys_call(__NR_read, fd, buffer, size, 0);
}
static inline long sys_pread(int fd, void* buffer, size_t size, int64_t offset) {
  return sys_call(__NR_pread64, fd, buffer, size, offset);
}
static inline long sys_write(int fd, const void* buffer, size_t size) {
  return sys_call(__NR_write, fd, buffer, size, 0);
}
static inline long sys_fstatat(int dir, const char* path, void* st, int flags) {
  return sys_call(__NR_newfstatat, dir, path, st, flags);
}
static inline long sys_fcntl(int fd, int command, long argument) {
  return sys_call(__NR_fcntl, fd, command, argument, 0);
}
static inline long sys_socket(int domain, int type, int protocol) {
  return sys_call(__NR_socket, domain, type, protocol, 0);
}
static inline long sys_connect(int fd, const void* address, unsigned length) {
  return sys_call(__NR_connect, fd, address, length, 0);
}
static inline long sys_sendmsg(int fd, const void* message, int flags) {
  return sys_call(__NR_sendmsg, fd, message, flags, 0);
}
static inline long sys_recvmsg(int fd, void* message, int flags) {
  return sys_call(__NR_recvmsg, fd, message, flags, 0);
}
/* poll(2) through ppoll, which both tables have: a timeout of
 * timeout_ms >= 0 milliseconds, or none below 0; no signal mask. */
static inline long sys_poll(void* fds, unsigned long count, int timeout_ms) {
  struct {
    long seconds;
    long nanoseconds;
  } timeout = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000};
  return sys_call6(__NR_ppoll, (long)fds, (long)count, timeout_ms < 0 ? 0 : (long)&timeout, 0, 8, 0);
}
static inline long sys_prlimit(int resource, void* limit) {
  return sys_call(__NR_prlimit64, 0, resource, 0, limit);
}
static inline long sys_getpid(void) { return sys_call(__NR_getpid, 0, 0, 0, 0); }
static inline long sys_clock_gettime(int clock, void* now) {
  return sys_call(__NR_clock_gettime, clock, now, 0, 0);
}

#endif
