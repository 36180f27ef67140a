/* Preloaded into the real preparation worker by its test: the worker's
 * first read of the library first opens a file, which its system-call
 * allow-list, installed before that read, must refuse (SIGSYS). */
#define _GNU_SOURCE
/* It defines pread itself, which the fortified header's inline form of
 * pread (a distribution's default flags) would stand in for. */
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static ssize_t read_after_an_open(int fd, void* buffer, size_t count, off_t offset) {
  long opened = syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_CLOEXEC);
  if (opened >= 0) syscall(SYS_close, opened);
  return syscall(SYS_pread64, fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return read_after_an_open(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return read_after_an_open(fd, buffer, count, offset);
}
