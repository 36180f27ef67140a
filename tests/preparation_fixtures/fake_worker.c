/* Stand-ins for the preparation worker, each built with one FAKE_* mode:
 * faults the daemon must survive, and a probe of what the worker is given.
 * Descriptors as the real worker's: 0 the library, 1 the module file, 2 the
 * result pipe. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

__attribute__((unused)) static void say(const char* line) { (void)!write(2, line, strlen(line)); }

/* The library copied whole to the module file; its size. */
__attribute__((unused)) static long copy_library(void) {
  char block[65536];
  long total = 0;
  ssize_t n;
  while ((n = pread(0, block, sizeof block, total)) > 0) {
    if (pwrite(1, block, (size_t)n, total) != n) return -1;
    total += n;
  }
  return total;
}

/* The value of `name` in /proc/self/status, as text. */
__attribute__((unused)) static void status_field(const char* name, char* value, size_t size) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  snprintf(value, size, "?");
  if (!status) return;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, name, strlen(name)) == 0 && line[strlen(name)] == ':') {
      char* text = line + strlen(name) + 1;
      text += strspn(text, " \t");
      text[strcspn(text, "\n")] = 0;
      snprintf(value, size, "%s", text);
    }
  fclose(status);
}

__attribute__((unused)) static int open_descriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  struct dirent* entry;
  if (!dir) return -1;
  while ((entry = readdir(dir)))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1; /* the directory's own */
}

int main(void) {
#if defined(FAKE_CRASH)
  abort();
#elif defined(FAKE_HANG)
  for (;;) pause();
#elif defined(FAKE_OVERRUN)
  /* One byte far past any limit the daemon sets for a small library. */
  (void)!pwrite(1, "x", 1, (off_t)1 << 34);
  say("plain 0 1 should have been stopped\n");
  return 0;
#elif defined(FAKE_GATE)
  /* A plain copy that waits, once written, for the test to open the gate. */
  long size = copy_library();
  FILE* running = fopen("/run/velmora-gate-running", "w");
  if (running) fclose(running);
  struct timespec pause_time = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 2000 && access("/run/velmora-gate-open", F_OK) != 0; ++i) nanosleep(&pause_time, NULL);
  char line[64];
  snprintf(line, sizeof line, "plain 0 %ld gated\n", size);
  say(line);
  return 0;
#elif defined(FAKE_FLAGS)
  /* A plain copy, refused where the library's open file has a flag that
   * its opener chose (O_DIRECT: reads that an aligned buffer would need). */
  if (fcntl(0, F_GETFL) & O_DIRECT) {
    say("refused the library's open file has O_DIRECT\n");
    return 1;
  }
  char line[64];
  snprintf(line, sizeof line, "plain 0 %ld copied\n", copy_library());
  say(line);
  return 0;
#elif defined(FAKE_PROBE)
  char nnp[32], eff[32], prm[32], inh[32], bnd[32], amb[32], line[512];
  status_field("NoNewPrivs", nnp, sizeof nnp);
  status_field("CapEff", eff, sizeof eff);
  status_field("CapPrm", prm, sizeof prm);
  status_field("CapInh", inh, sizeof inh);
  status_field("CapBnd", bnd, sizeof bnd);
  status_field("CapAmb", amb, sizeof amb);
  struct rlimit cpu, fsize, core, as;
  getrlimit(RLIMIT_AS, &as);
  getrlimit(RLIMIT_CPU, &cpu);
  getrlimit(RLIMIT_FSIZE, &fsize);
  getrlimit(RLIMIT_CORE, &core);
  const long ioprio = syscall(SYS_ioprio_get, 1, 0);
  snprintf(line, sizeof line,
           "plain 0 0 nnp=%s eff=%s prm=%s inh=%s bnd=%s amb=%s sched=%d ioclass=%ld cpu=%llu fsize=%llu "
           "core=%llu as=%llu fds=%d\n",
           nnp, eff, prm, inh, bnd, amb, sched_getscheduler(0), ioprio >> 13, (unsigned long long)cpu.rlim_cur,
           (unsigned long long)fsize.rlim_cur, (unsigned long long)core.rlim_cur, (unsigned long long)as.rlim_cur, open_descriptors());
  say(line);
  return 0;
#else
#error "one FAKE_* mode"
#endif
}
