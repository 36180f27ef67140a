/* velmora_dlopen: the cache in one call. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <velmora/client.h>

#include "error.h"

struct name_search {
  const char* name;
  int found;
};

static int compare_name(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct name_search* search = data;
  if (info->dlpi_name && strcmp(info->dlpi_name, search->name) == 0) search->found = 1;
  return search->found;
}

static int is_loaded_name(const char* name) {
  struct name_search search = {name, 0};
  dl_iterate_phdr(compare_name, &search);
  return search.found;
}

/* Loads the copy through /proc/self/fd/N. dlopen takes an object of the
 * same name that is loaded already for the one asked for, and the number N
 * of a copy loaded earlier (and its descriptor closed since) may be in use
 * again for another copy: the copy is given a number whose name no loaded
 * object has. (The same copy loaded twice is still found by its file, so a
 * second load shares the first.) Closes copy. */
static void* load_copy(int copy, int flags) {
  char name[32];
  int fd = copy;
  for (int tries = 0; fd >= 0; ++tries) {
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    if (!is_loaded_name(name)) break;
    int next = tries < 64 ? fcntl(copy, F_DUPFD_CLOEXEC, fd + 1) : -1;
    if (fd != copy) close(fd);
    fd = next;
  }
  void* handle = NULL;
  if (fd < 0) {
    client_fail(EMFILE, "no free descriptor number to load the copy through");
  } else {
    handle = dlopen(name, flags);
    if (!handle) {
      const char* why = dlerror();
      client_fail(ENOEXEC, "loading the cached copy: %s", why ? why : "dlopen failed");
    }
    if (fd != copy) close(fd);
  }
  close(copy);
  return handle;
}

void* velmora_dlopen(const char* path, int flags, const struct velmora_options* options,
                     enum velmora_source* source) {
  enum velmora_source how = VELMORA_SOURCE_FAILED;
  void* handle = NULL;
  if (!path || !strchr(path, '/')) {
    /* dlopen would search for a bare name (or give the program itself for
     * NULL): there is no one file to ask about. */
    client_fail(EINVAL, "%s%s: not a path to a file", path ? "" : "(null)", path ? path : "");
  } else {
    int library = open(path, O_RDONLY | O_CLOEXEC);
    if (library < 0) {
      int code = errno;
      client_fail(code, "%s: %s", path, client_errno_text(code));
    } else {
      struct velmora_reply reply = VELMORA_REPLY_INIT;
      int rc = velmora_request(library, options, &reply);
      close(library);
      if (rc == 0 && reply.kind == VELMORA_FOUND) {
        handle = load_copy(reply.fd, flags);
        if (handle) how = VELMORA_SOURCE_COPY;
      } else if (rc == 0 && reply.kind == VELMORA_NEW) {
        /* Filling is a loader's own business: decline, so the daemon drops
         * the empty entry at once. */
        close(reply.fd);
        how = velmora_report_failure(reply.fill) == 0 ? VELMORA_SOURCE_DECLINED : VELMORA_SOURCE_FAILED;
      } else if (rc == 0) {
        how = VELMORA_SOURCE_NO_COPY;
      }
    }
  }
  if (!handle) handle = dlopen(path, flags);
  if (source) *source = how;
  return handle;
}
