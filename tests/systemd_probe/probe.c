/* A client of the installed packages, built inside the systemd test's
 * container against libvelmora-client-dev (pkg-config velmora_client), as a
 * program of a user of the packages would be.
 *
 *   probe load LIBRARY            loads LIBRARY's copy with velmora_dlopen
 *                                 and calls its zlibVersion; 0 only when
 *                                 the copy was loaded
 *   probe any LIBRARY             the same, the copy or the library itself
 *                                 (as when there is no daemon): 0 when
 *                                 LIBRARY was loaded at all
 *   probe hold LIBRARY FILE       the same, then keeps the copy loaded until
 *                                 FILE exists (at most 600 s) and calls it
 *                                 again: 0 when both calls answered
 *   probe loop LIBRARY FILE       asks the daemon for LIBRARY again and
 *                                 again until FILE exists (at most 600 s);
 *                                 prints how many requests were answered
 *                                 and how many were not */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <velmora/client.h>

static const char* source_name(enum velmora_source source) {
  switch (source) {
    case VELMORA_SOURCE_COPY: return "copy";
    case VELMORA_SOURCE_NO_COPY: return "no copy";
    case VELMORA_SOURCE_DECLINED: return "declined";
    case VELMORA_SOURCE_FAILED: return "failed";
    case VELMORA_SOURCE_LOADED: return "loaded already";
    default: return "?";
  }
}

/* Whether `path` appeared within 600 s, looking every 10 ms. */
static int wait_for(const char* path) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 60000; ++i) {
    if (access(path, F_OK) == 0) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

static int load(const char* library, const char* release, int copy_only) {
  enum velmora_source source = VELMORA_SOURCE_FAILED;
  void* handle = velmora_dlopen(library, RTLD_NOW | RTLD_LOCAL, NULL, &source);
  if (!handle || (copy_only && source != VELMORA_SOURCE_COPY)) {
    fprintf(stderr, "probe: %s was not loaded from the copy (%s): %s\n", library, source_name(source),
            handle ? "" : velmora_last_error());
    return 1;
  }
  const char* (*version)(void) = (const char* (*)(void))dlsym(handle, "zlibVersion");
  if (!version) {
    fprintf(stderr, "probe: the copy has no zlibVersion\n");
    return 1;
  }
  if (source == VELMORA_SOURCE_COPY)
    printf("loaded the copy: zlibVersion() = %s\n", version());
  else
    printf("loaded the library itself (%s): zlibVersion() = %s\n", source_name(source), version());
  fflush(stdout);
  if (!release) return 0;
  if (!wait_for(release)) {
    fprintf(stderr, "probe: %s did not appear\n", release);
    return 1;
  }
  printf("still loaded: zlibVersion() = %s\n", version());
  return 0;
}

static int loop(const char* library, const char* stop) {
  unsigned long answered = 0, unanswered = 0;
  while (access(stop, F_OK) != 0 && answered + unanswered < 100000000ul) {
    int fd = open(library, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(library);
      return 1;
    }
    struct velmora_reply reply = VELMORA_REPLY_INIT;
    if (velmora_request(fd, NULL, &reply) == 0) {
      ++answered;
      if (reply.fd >= 0) close(reply.fd);
      velmora_release(reply.fill);
    } else {
      ++unanswered;
    }
    close(fd);
  }
  printf("answered=%lu unanswered=%lu\n", answered, unanswered);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "load") == 0) return load(argv[2], NULL, 1);
  if (argc == 3 && strcmp(argv[1], "any") == 0) return load(argv[2], NULL, 0);
  if (argc == 4 && strcmp(argv[1], "hold") == 0) return load(argv[2], argv[3], 1);
  if (argc == 4 && strcmp(argv[1], "loop") == 0) return loop(argv[2], argv[3]);
  fprintf(stderr, "usage: probe load LIBRARY | any LIBRARY | hold LIBRARY FILE | loop LIBRARY FILE\n");
  return 2;
}
