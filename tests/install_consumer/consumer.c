/* Asks a daemon at argv[1] for a copy of this program, then loads the
 * library argv[2] through velmora_dlopen (the library's function) and
 * through velmora_dlopen_inline (the header's); prints the outcomes. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <velmora/client.h>

int main(int argc, char** argv) {
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  struct velmora_reply reply = VELMORA_REPLY_INIT;
  enum velmora_source source;
  void* loaded;
  int library, rc;
  if (argc != 3) return 2;
  if (strcmp(velmora_version(), VELMORA_VERSION_STRING) != 0) {
    printf("library %s, header %s\n", velmora_version(), VELMORA_VERSION_STRING);
    return 1;
  }
  options.socket_path = argv[1];
  library = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  rc = velmora_request(library, &options, &reply);
  close(library);
  if (rc < 0) {
    printf("error %d: %s\n", rc, velmora_last_error());
  } else {
    printf("reply %d\n", (int)reply.kind);
    velmora_release(reply.fill);
    if (reply.fd >= 0) close(reply.fd);
  }
  loaded = velmora_dlopen(argv[2], RTLD_NOW, &options, &source);
  printf("velmora_dlopen: %s, source %d\n", loaded ? "loaded" : dlerror(), (int)source);
  if (loaded) dlclose(loaded);
  loaded = velmora_dlopen_inline(argv[2], RTLD_NOW, &options, &source);
  printf("velmora_dlopen_inline: %s, source %d\n", loaded ? "loaded" : dlerror(), (int)source);
  if (loaded) dlclose(loaded);
  return 0;
}
