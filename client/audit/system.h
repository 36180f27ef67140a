/* The few system calls the audit module makes, raw, for x86-64 Linux: the
 * module links nothing (not even libc, which would be loaded a second time
 * into every audited process's audit namespace). Each returns what the
 * kernel returns: a non-negative result, or -errno. */
#ifndef VELMORA_AUDIT_SYSTEM_H
#define VELMORA_AUDIT_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#if !defined(__x86_64__)
#error "the audit module's system calls are written for x86-64"
#endif

#include <asm/unistd.h>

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
static inline long sys_poll(void* fds, unsigned long count, int timeout_ms) {
  return sys_call(__NR_poll, fds, count, timeout_ms, 0);
}
static inline long sys_prlimit(int resource, void* limit) {
  return sys_call(__NR_prlimit64, 0, resource, 0, limit);
}
static inline long sys_getpid(void) { return sys_call(__NR_getpid, 0, 0, 0, 0); }
static inline long sys_clock_gettime(int clock, void* now) {
  return sys_call(__NR_clock_gettime, clock, now, 0, 0);
}

#endif
