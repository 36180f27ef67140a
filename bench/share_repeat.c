/* What a repeat velmora_dlopen of a library loaded already costs, against
 * a repeat dlopen of a loaded object: loads LIBRARY once one way, then
 * times COUNT calls of that way (each followed by its dlclose) and prints
 * "WAY NS" (nanoseconds per call and dlclose).
 *
 *   share_repeat daemon|plain LIBRARY [COUNT]
 *
 * daemon: velmora_dlopen, which must have loaded the daemon's copy; plain:
 * dlopen(LIBRARY). C, linking only libc and libvelmora_client, as
 * share_client. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <velmora/client.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: share_repeat daemon|plain LIBRARY [COUNT]\n");
    return 2;
  }
  const int daemon = strcmp(argv[1], "daemon") == 0;
  const char* library = argv[2];
  const long count = argc == 4 ? atol(argv[3]) : 1000000;
  enum velmora_source source = VELMORA_SOURCE_FAILED;
  void* first = daemon ? velmora_dlopen(library, RTLD_NOW | RTLD_LOCAL, NULL, &source)
                       : dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!first) {
    printf("failed: %s\n", dlerror());
    return 1;
  }
  if (daemon && source != VELMORA_SOURCE_COPY) {
    printf("failed: not the copy (%s)\n", velmora_last_error());
    return 1;
  }
  const long long start = now_ns();
  for (long i = 0; i < count; ++i) {
    void* again = daemon ? velmora_dlopen(library, RTLD_NOW | RTLD_LOCAL, NULL, NULL)
                         : dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (again != first) {
      printf("failed: call %ld gave another handle\n", i);
      return 1;
    }
    dlclose(again);
  }
  printf("%s %.1f\n", argv[1], (double)(now_ns() - start) / (double)count);
  dlclose(first);
  return 0;
}
