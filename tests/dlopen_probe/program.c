/* A program that loads a library through velmora_dlopen_inline (the
 * caller's search path), as a loader's program would: built with RUNPATH $ORIGIN/plugins, where libplug.so lies.
 *
 *   velmora_dlopen_program SOCKET NAME [wait | unset-library-path]
 *
 * loads NAME (asking the daemon at SOCKET), prints
 * "answer A source S name N" (A: what velmora_test_answer returns, N: the
 * name dladdr gives for it) and, with "wait", lets any process of its user
 * trace it, says "ready" and waits until its standard input ends. With
 * "unset-library-path" it first unsets LD_LIBRARY_PATH, as a program that
 * cleans the environment for its children does, and then also prints
 * "sibling A" for the object loaded as libvelmora_test_sibling.so (-1: none). */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <velmora/client.h>

int main(int argc, char** argv) {
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  enum velmora_source source = VELMORA_SOURCE_FAILED;
  void* handle;
  int (*answer)(void) = NULL;
  Dl_info info;
  char buffer[64];
  if (argc < 3) return 2;
  options.socket_path = argv[1];
  options.deadline_ms = 10000;
  if (argc > 3 && strcmp(argv[3], "unset-library-path") == 0) unsetenv("LD_LIBRARY_PATH");
  handle = velmora_dlopen_inline(argv[2], RTLD_NOW | RTLD_LOCAL, &options, &source);
  if (!handle) {
    printf("dlopen: %s (source %d: %s)\n", dlerror(), (int)source, velmora_last_error());
    return 1;
  }
  *(void**)&answer = dlsym(handle, "velmora_test_answer");
  if (!answer || !dladdr(*(void**)&answer, &info)) return 1;
  printf("answer %d source %d name %s\n", answer(), (int)source, info.dli_fname);
  if (argc > 3 && strcmp(argv[3], "unset-library-path") == 0) {
    void* sibling = dlopen("libvelmora_test_sibling.so", RTLD_NOW | RTLD_NOLOAD);
    int (*sibling_answer)(void) = NULL;
    if (sibling) *(void**)&sibling_answer = dlsym(sibling, "velmora_test_answer");
    printf("sibling %d\n", sibling_answer ? sibling_answer() : -1);
  }
  if (argc > 3 && strcmp(argv[3], "wait") == 0) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    printf("ready\n");
    fflush(stdout);
    while (read(0, buffer, sizeof buffer) > 0) {
    }
  }
  return 0;
}
