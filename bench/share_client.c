/* One of the processes that bench/share_burst starts. It waits to be
 * released, loads a library one of three ways, reads a byte of every page
 * of it, reports, and stays alive until it is let go, so that its memory
 * can be measured:
 *
 *   daemon   the daemon's copy through velmora_dlopen, as a loader would
 *   plain    dlopen(path): the file from the page cache, no cache at all
 *   private  a private memory file of its own (what a process pays when it
 *            prepares its own copy)
 *
 *   share_client WAY LIBRARY [SOCKET]
 *
 * SOCKET, for the daemon way, is the socket to ask instead of the daemon's
 * (share_burst's pool way: the same client against bench/reference_server).
 *
 * It is C, linking only libc and libvelmora_client, so that a C++ library
 * such as libstdc++ is not loaded before it is measured. Descriptors, set up
 * by share_burst: 3 is read until it ends (the release), 4 gets one byte once
 * the process is waiting for it, 5 gets the report line, 6 is read until it
 * ends (the let-go). The report is "START DONE CPU" (CLOCK_MONOTONIC
 * nanoseconds at the release and when the last page was read, and the
 * process's CPU time in nanoseconds between the two) or "failed: WHY". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <velmora/client.h>

enum { RELEASE_FD = 3, READY_FD = 4, REPORT_FD = 5, HOLD_FD = 6 };

static void report(const char* line) {
  size_t length = strlen(line);
  if (write(REPORT_FD, line, length) != (ssize_t)length) _exit(1);
}

static void fail(const char* why, const char* detail) {
  char line[512];
  snprintf(line, sizeof line, "failed: %s%s%s\n", why, detail ? ": " : "", detail ? detail : "");
  report(line);
  _exit(1);
}

static int64_t clock_ns(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void wait_for_end(int fd) {
  char byte;
  while (read(fd, &byte, 1) > 0 || errno == EINTR) {
  }
}

/* A private memory file with the library's bytes. */
static void* load_private(const char* library) {
  int file = open(library, O_RDONLY | O_CLOEXEC);
  if (file < 0) fail("open library", strerror(errno));
  struct stat st;
  if (fstat(file, &st) != 0) fail("fstat", strerror(errno));
  int copy = memfd_create("private_copy", MFD_CLOEXEC);
  if (copy < 0) fail("memfd_create", strerror(errno));
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = sendfile(copy, file, NULL, (size_t)left);
    if (n <= 0) fail("copy", strerror(errno));
    left -= n;
  }
  close(file);
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", copy);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  close(copy); /* the mappings keep the copy */
  return handle;
}

struct pages {
  ElfW(Addr) base;
  unsigned long sum;
};

/* Reads a byte of every page of the object loaded at `base`. */
static int touch_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct pages* pages = data;
  if (info->dlpi_addr != pages->base) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    if (header->p_type != PT_LOAD || !(header->p_flags & PF_R)) continue;
    uintptr_t first = (info->dlpi_addr + header->p_vaddr) & ~(uintptr_t)(page - 1);
    uintptr_t end = info->dlpi_addr + header->p_vaddr + header->p_memsz;
    for (uintptr_t at = first; at < end; at += (uintptr_t)page) pages->sum += *(const volatile unsigned char*)at;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 ||
      (strcmp(argv[1], "daemon") != 0 && strcmp(argv[1], "plain") != 0 && strcmp(argv[1], "private") != 0)) {
    fprintf(stderr, "usage: share_client daemon|plain|private LIBRARY [SOCKET] (started by share_burst)\n");
    return 2;
  }
  const char* way = argv[1];
  const char* library = argv[2];
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  if (argc == 4) options.socket_path = argv[3];
  if (write(READY_FD, "r", 1) != 1) return 1;
  close(READY_FD);
  wait_for_end(RELEASE_FD);
  const int64_t start = clock_ns(CLOCK_MONOTONIC);
  const int64_t start_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);

  void* handle = NULL;
  if (strcmp(way, "daemon") == 0) {
    enum velmora_source source = VELMORA_SOURCE_FAILED;
    handle = velmora_dlopen(library, RTLD_NOW | RTLD_LOCAL, argc == 4 ? &options : NULL, &source);
    if (handle && source != VELMORA_SOURCE_COPY)
      fail("the daemon did not hand out its copy (is the library filled?)", velmora_last_error());
  } else if (strcmp(way, "plain") == 0) {
    handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  } else {
    handle = load_private(library);
  }
  if (!handle) fail("dlopen", dlerror());
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) fail("dlinfo", dlerror());
  struct pages pages = {map->l_addr, 0};
  if (dl_iterate_phdr(touch_object, &pages) == 0) fail("the loaded object is not among the loaded ones", NULL);
  const int64_t done = clock_ns(CLOCK_MONOTONIC);
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start_cpu;

  char line[96];
  snprintf(line, sizeof line, "%lld %lld %lld\n", (long long)start, (long long)done, (long long)cpu);
  report(line);
  close(REPORT_FD);
  wait_for_end(HOLD_FD);
  return pages.sum == 0xffffffffUL; /* keeps the reads */
}
