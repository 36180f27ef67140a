/* Loads the library argv[1], calls into it, closes it, and checks that it
 * is gone from the process (a library that cannot be unloaded stays). */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  void* library;
  const char* (*version)(void);
  char line[4096];
  FILE* maps;
  int mapped = 0;
  if (argc != 2) return 2;
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&version = dlsym(library, "velmora_version");
  if (!version) {
    printf("dlsym: %s\n", dlerror());
    return 1;
  }
  printf("version %s\n", version());
  if (dlclose(library) != 0) {
    printf("dlclose: %s\n", dlerror());
    return 1;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
    printf("still loaded after dlclose\n");
    return 1;
  }
  maps = fopen("/proc/self/maps", "r");
  while (maps && fgets(line, sizeof line, maps))
    if (strstr(line, "libvelmora_client")) mapped = 1;
  if (maps) fclose(maps);
  printf(mapped ? "still mapped after dlclose\n" : "unloaded\n");
  return mapped;
}
