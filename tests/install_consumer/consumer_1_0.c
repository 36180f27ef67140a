/* A program as it was built against 1.0, when velmora_dlopen was a function
 * of the library, or one that declares that function itself: no header,
 * the 1.0 declarations written out. It binds velmora_dlopen (the default
 * version, VELMORA_1), finds the same function with dlsym, and loads the
 * library argv[2] through it, asking a daemon at argv[1]. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct velmora_options {
  size_t size;
  const char* socket_path;
  int64_t deadline_ms;
  uint64_t flags;
};

/* 1.0's values: 1 copy, 2 no copy, 3 declined, 4 failed. */
enum velmora_source { VELMORA_SOURCE_COPY = 1, VELMORA_SOURCE_FAILED = 4 };

void* velmora_dlopen(const char* path, int flags, const struct velmora_options* options,
                     enum velmora_source* source);

int main(int argc, char** argv) {
  struct velmora_options options = {sizeof(struct velmora_options), NULL, 5000, 0};
  enum velmora_source source;
  void* loaded;
  void* library;
  int bound;
  if (argc != 3) return 2;
  library = dlopen("libvelmora_client.so.1", RTLD_NOW | RTLD_NOLOAD);
  bound = library && dlsym(library, "velmora_dlopen") == (void*)velmora_dlopen;
  options.socket_path = argv[1];
  loaded = velmora_dlopen(argv[2], RTLD_NOW, &options, &source);
  printf("dlsym %s; velmora_dlopen: %s, source %d\n", bound ? "binds" : "does not bind", loaded ? "loaded" : dlerror(),
         (int)source);
  if (loaded) dlclose(loaded);
  if (library) dlclose(library);
  return 0;
}
