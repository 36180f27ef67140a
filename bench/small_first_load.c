/* The first load of a small library in a fresh process, plainly and through
 * velmora_dlopen, which leaves a library below VELMORA_MIN_SIZE to the
 * plain dlopen without asking the daemon:
 *
 *   small_first_load LIBRARY [FIRST [SAMPLES]]
 *
 * forks SAMPLES children (300 by default) for each way; each child loads
 * LIBRARY once and reports how long the call took. Prints each way's
 * median; with FIRST, another library loaded the same way first (so that
 * the process's one-time costs are paid), also the median of LIBRARY's
 * load after it. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <velmora/client.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void* load(int way, const char* library) {
  return way ? velmora_dlopen(library, RTLD_NOW | RTLD_LOCAL, NULL, NULL) : dlopen(library, RTLD_NOW | RTLD_LOCAL);
}

/* The median time of loading `library` in a fresh child, after `first`
 * (unless NULL) was loaded the same way. */
static double median(int way, const char* library, const char* first, int samples) {
  double* taken = calloc((size_t)samples, sizeof *taken);
  int got = 0;
  for (int i = 0; i < samples && taken; ++i) {
    int report[2];
    if (pipe(report) != 0) break;
    pid_t child = fork();
    if (child == 0) {
      if (first && !load(way, first)) _exit(1);
      const double start = now_us();
      void* handle = load(way, library);
      const double took = now_us() - start;
      if (!handle || write(report[1], &took, sizeof took) != (ssize_t)sizeof took) _exit(1);
      _exit(0);
    }
    close(report[1]);
    if (child > 0 && read(report[0], &taken[got], sizeof taken[got]) == (ssize_t)sizeof taken[got]) ++got;
    close(report[0]);
    if (child > 0) waitpid(child, NULL, 0);
  }
  qsort(taken, (size_t)got, sizeof *taken, compare);
  const double middle = got ? taken[got / 2] : -1;
  free(taken);
  return middle;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: small_first_load LIBRARY [FIRST [SAMPLES]]\n");
    return 2;
  }
  const char* first_library = argc > 2 ? argv[2] : NULL;
  const int samples = argc > 3 ? atoi(argv[3]) : 300;
  if (samples <= 0) return 2;
  const char* ways[2] = {"dlopen", "velmora_dlopen"};
  double first[2], second[2] = {0, 0};
  for (int way = 0; way < 2; ++way) {
    first[way] = median(way, argv[1], NULL, samples);
    if (first_library) second[way] = median(way, argv[1], first_library, samples);
  }
  for (int way = 0; way < 2; ++way) {
    printf("%s: first load %.1f us", ways[way], first[way]);
    if (first_library) printf(", after another library %.1f us", second[way]);
    printf(" (median of %d)\n", samples);
  }
  printf("velmora_dlopen / dlopen: %.2fx first", first[1] / first[0]);
  if (first_library) printf(", %.2fx after another library", second[1] / second[0]);
  printf("\n");
  return 0;
}
