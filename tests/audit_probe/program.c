/* A program whose DT_NEEDED holds libaudit_big.so (found through its RUNPATH
 * $ORIGIN/lib), for the audit module's tests. It prints what it computed,
 * every file it maps (each once, sorted: addresses vary from run to run), the
 * loader's name of each object, and how many descriptors it holds:
 *
 *   program [--dlopen PATH] [--replace-copies FILE] [--dlclose]
 *           [--cycles N PATH] [--close-range] [--fork] [--opens] [--wait]
 *
 * --dlopen loads PATH after the start and calls its audit_late_value
 * ("late -1" where it has none, "late unloaded" where the load failed),
 * and prints what its audit_late_home finds ("home PATH": the real path
 * of the name dladdr gives for the library's own code);
 * --replace-copies opens FILE over each descriptor of a memory file, as a
 * program that dup2s onto numbers it thinks free would (in order with
 * --dlopen);
 * --dlclose unloads the library of the last --dlopen;
 * --cycles N PATH loads and unloads PATH N times ("cycles N" where every
 * load worked, "cycle K failed" at the first that did not);
 * --close-range closes every descriptor from 3 on (in order with --dlopen);
 * --fork goes on in a child, once the parent (which then waits for it and
 * ends as it does) has closed every descriptor from 3 on;
 * --opens prints the numbers that three opens of /dev/null get;
 * --wait prints "ready" and waits for standard input to end (for a
 * debugger to attach meanwhile). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int audit_big_value(void);

static int compare_paths(const void* a, const void* b) { return strcmp(a, b); }

static void print_mapped_files(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[4096];
  char seen[64][512];
  int count = 0;
  while (fgets(line, sizeof line, maps)) {
    char* path = strchr(line, '/');
    if (!path) continue;
    path[strcspn(path, "\n")] = '\0';
    int known = 0;
    for (int i = 0; i < count && !known; ++i) known = strcmp(seen[i], path) == 0;
    if (known || count == 64) continue;
    snprintf(seen[count++], sizeof seen[0], "%s", path);
  }
  fclose(maps);
  qsort(seen, (size_t)count, sizeof seen[0], compare_paths);
  for (int i = 0; i < count; ++i) printf("map %s\n", seen[i]);
}

static int print_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  if (info->dlpi_name && info->dlpi_name[0]) printf("object %s\n", info->dlpi_name);
  return 0;
}

static int open_descriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  for (struct dirent* e; (e = readdir(dir));)
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1; /* the directory's own */
}

static void replace_copies(const char* file) {
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (!strstr(target, "memfd:")) continue;
    int other = open(file, O_RDONLY | O_CLOEXEC);
    if (other >= 0 && other != fd) {
      dup2(other, fd);
      close(other);
    }
  }
}

static void go_on_in_child(void) {
  int parent_done[2];
  if (pipe(parent_done) != 0) exit(1);
  pid_t child = fork();
  if (child < 0) exit(1);
  if (child == 0) {
    close(parent_done[1]);
    char byte;
    while (read(parent_done[0], &byte, 1) > 0) {
    }
    close(parent_done[0]);
    return;
  }
  close_range(3, ~0u, 0);
  int status = 0;
  waitpid(child, &status, 0);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int main(int argc, char** argv) {
  printf("answer %d\n", audit_big_value());
  void* last = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dlopen") == 0 && i + 1 < argc) {
      void* late = last = dlopen(argv[++i], RTLD_NOW);
      int (*value)(void) = late ? (int (*)(void))dlsym(late, "audit_late_value") : NULL;
      if (late)
        printf("late %d\n", value ? value() : -1);
      else
        printf("late unloaded\n");
      const char* (*home)(void) = late ? (const char* (*)(void))dlsym(late, "audit_late_home") : NULL;
      if (home) printf("home %s\n", home());
    } else if (strcmp(argv[i], "--replace-copies") == 0 && i + 1 < argc) {
      replace_copies(argv[++i]);
    } else if (strcmp(argv[i], "--cycles") == 0 && i + 2 < argc) {
      int cycles = atoi(argv[++i]), done = 0;
      const char* path = argv[++i];
      for (void* handle; done < cycles && (handle = dlopen(path, RTLD_NOW)); ++done) dlclose(handle);
      if (done == cycles)
        printf("cycles %d\n", cycles);
      else
        printf("cycle %d failed\n", done);
    } else if (strcmp(argv[i], "--dlclose") == 0) {
      if (last) dlclose(last);
      last = NULL;
    } else if (strcmp(argv[i], "--close-range") == 0) {
      close_range(3, ~0u, 0);
    } else if (strcmp(argv[i], "--fork") == 0) {
      go_on_in_child();
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--opens") == 0) {
      int first = open("/dev/null", O_RDONLY), second = open("/dev/null", O_RDONLY),
          third = open("/dev/null", O_RDONLY);
      printf("opens %d %d %d\n", first, second, third);
    }
  }
  print_mapped_files();
  dl_iterate_phdr(print_object, NULL);
  printf("descriptors %d\n", open_descriptors());
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--wait") == 0) {
      printf("ready\n");
      fflush(stdout);
      char buffer[64];
      while (read(0, buffer, sizeof buffer) > 0) {
      }
    }
  }
  return 0;
}
