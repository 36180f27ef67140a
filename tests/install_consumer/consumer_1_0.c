/* A program as it was built against 1.0, when velmora_dlopen was a function
 * of the library: it binds velmora_dlopen@VELMORA_1 and loads the library
 * argv[2] through it, asking a daemon at argv[1]. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>

#include <velmora/client.h>

/* The 1.0 declaration, under a name of its own beside the header's inline
 * velmora_dlopen. */
void* velmora_dlopen_1_0(const char* path, int flags, const struct velmora_options* options,
                         enum velmora_source* source);
__asm__(".symver velmora_dlopen_1_0, velmora_dlopen@VELMORA_1");

int main(int argc, char** argv) {
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  enum velmora_source source;
  void* loaded;
  if (argc != 3) return 2;
  options.socket_path = argv[1];
  loaded = velmora_dlopen_1_0(argv[2], RTLD_NOW, &options, &source);
  printf("velmora_dlopen@VELMORA_1: %s, source %d\n", loaded ? "loaded" : dlerror(), (int)source);
  if (loaded) dlclose(loaded);
  return 0;
}
