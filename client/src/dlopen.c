/* velmora_dlopen: the cache in one call. The header's velmora_dlopen_inline
 * loads the file itself where velmora_dlopen_copy gives nothing; this file
 * holds velmora_dlopen_copy and the library's velmora_dlopen, which does
 * the same with the fallback's dlopen made from here.
 *
 * A copy is loaded once per process: the table (copy_table.h) gives every
 * later call for the same file, or the same path, the object loaded then,
 * through dlopen's reference counting and without asking the daemon. A copy
 * is mapped only once proven (proof.h): an ELF object of this process's
 * kind whose segments lie within it, with the library's own DT_SONAME, no
 * filter or audit entry, and no $ORIGIN that would resolve its needed
 * libraries otherwise than the file's would (origin.h). */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmora/client.h>

#include "copy_table.h"
#include "error.h"
#include "origin.h"
#include "proc_name.h"
#include "proof.h"
#include "size_text.h"

static long fd_pread(void* ctx, void* buf, unsigned long n, long long offset) {
  return (long)pread(*(const int*)ctx, buf, n, (off_t)offset);
}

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

/* The descriptors that every process's table holds from its start (the
 * kernel's NR_OPEN_DEFAULT, a long's bits). A number past them would make
 * the kernel grow the table, which in a process with more than one thread
 * waits for an RCU grace period: milliseconds, where the whole load takes
 * about one. */
#define FIRST_TABLE_SIZE ((int)(sizeof(long) * CHAR_BIT))

/* Moves fd to a high number (closing fd), so that a kept copy takes none of
 * the low numbers a program counts on: the lowest free one from three
 * quarters of the table every process starts with, which grows no table
 * that was not full already, or, where the descriptor limit is that low,
 * from three quarters of the limit. Where no such number is free, fd
 * stays. The limit is asked only when the first try meets it (EINVAL),
 * which saves a system call on every load. */
static int move_high(int fd) {
  int base = FIRST_TABLE_SIZE / 4 * 3;
  if (base <= fd) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, base);
  struct rlimit limit;
  if (high < 0 && errno == EINVAL && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < (rlim_t)FIRST_TABLE_SIZE && (base = (int)(limit.rlim_cur / 4 * 3)) > fd)
    high = fcntl(fd, F_DUPFD_CLOEXEC, base);
  if (high < 0) return fd;
  close(fd);
  return high;
}

/* Writes "/proc/<pid>/fd/<fd>" into name (room for 48 bytes). */
static void proc_fd_name(char name[48], long pid, int fd) {
  char* at = proc_fd_directory(name, (unsigned long)pid);
  *at++ = '/';
  char digits[12];
  int count = 0;
  unsigned value = (unsigned)fd;
  do digits[count++] = (char)('0' + value % 10);
  while ((value /= 10) != 0);
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
}

/* Whether name opens the file st describes. */
static int names_file(const char* name, const struct stat* st) {
  struct stat named;
  return stat(name, &named) == 0 && named.st_dev == st->st_dev && named.st_ino == st->st_ino;
}

/* Puts into name a name of the copy in *fd (st its fstat) that the loader
 * knows for no object and that opens the copy: /proc/<pid>/fd/N, which a
 * debugger can open too, or, where /proc is another pid namespace's,
 * /proc/self/fd/N. A number whose /proc/<pid>/fd name an object holds
 * already (another component loaded through it and closed it since) is
 * left for the next free one. */
static int choose_name(int* fd, const struct stat* st, char name[48]) {
  for (int tries = 0;; ++tries) {
    proc_fd_name(name, (long)getpid(), *fd);
    if (!is_loaded_name(name)) break;
    int next = tries < 64 ? fcntl(*fd, F_DUPFD_CLOEXEC, *fd + 1) : -1;
    if (next < 0) return client_fail(EMFILE, "no free descriptor number to load the copy through");
    close(*fd);
    *fd = next;
  }
  if (names_file(name, st)) return 0;
  static const char self[] = "/proc/self/fd/";
  char* digits = strrchr(name, '/') + 1;
  memmove(name + sizeof self - 1, digits, strlen(digits) + 1);
  memcpy(name, self, sizeof self - 1);
  if (!is_loaded_name(name) && names_file(name, st)) return 0;
  return client_fail(ENOENT, "no name under /proc opens the copy (another pid namespace's /proc?): not loaded");
}

struct segments_search {
  ElfW(Addr) base;
  const ElfW(Phdr)* phdr;
  ElfW(Half) count;
};

static int find_segments(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct segments_search* search = data;
  if (info->dlpi_addr != search->base) return 0;
  search->phdr = info->dlpi_phdr;
  search->count = info->dlpi_phnum;
  return 1;
}

/* Whether the object behind handle has the copy's program headers: the
 * loader gave it for the copy's name, yet called it otherwise, so it found
 * an object it had loaded already: the copy's own file through another
 * name, or an object that another component loaded under this name. */
static int has_copys_segments(void* handle, int copy) {
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
  struct segments_search search = {map->l_addr, NULL, 0};
  dl_iterate_phdr(find_segments, &search);
  ElfW(Ehdr) header;
  ElfW(Phdr) segments[2048 / sizeof(ElfW(Phdr))];
  if (!search.phdr || pread(copy, &header, sizeof header, 0) != (ssize_t)sizeof header ||
      header.e_phnum != search.count || header.e_phnum > sizeof segments / sizeof segments[0])
    return 0;
  const size_t size = header.e_phnum * sizeof(ElfW(Phdr));
  return pread(copy, segments, size, (off_t)header.e_phoff) == (ssize_t)size &&
         memcmp(segments, search.phdr, size) == 0;
}

/* Proves the copy (its size from st) against the library file and its
 * build ID (build_id_size bytes, read once by the caller) before any of it
 * is mapped. */
static int prove_copy(int copy, const struct stat* st, int library, const struct proof_object* library_object,
                      const unsigned char* build_id, unsigned build_id_size, const char* path,
                      const struct origin_loader* loader, struct origin_held* held) {
  struct proof_io copy_io = {fd_pread, &copy}, library_io = {fd_pread, &library};
  struct proof_object copy_object;
  const char* reason = NULL;
  int seals = fcntl(copy, F_GET_SEALS);
  if (proof_seals(seals < 0 ? 0u : (unsigned)seals, &reason) != PROOF_OK ||
      proof_read(&copy_io, (unsigned long long)st->st_size, &copy_object, &reason) != PROOF_OK ||
      proof_no_loader_entries(&copy_object, &reason) != PROOF_OK ||
      proof_same_soname(&copy_io, &copy_object, &library_io, library_object, &reason) != PROOF_OK ||
      proof_build_id_is(&copy_io, &copy_object, build_id, build_id_size, &reason) != PROOF_OK)
    return client_fail(ENOEXEC, "%s: not loaded", reason);
  /* Last, since it may load needed libraries first. */
  if (copy_object.uses_origin && !origin_resolves_alike(&copy_io, &copy_object, path, loader, held, &reason))
    return client_fail(ENOEXEC, "the copy uses $ORIGIN, which would stand for /proc/<pid>/fd: %s: not loaded", reason);
  return 0;
}

/* Loads the proven copy under a name that names its descriptor, which it
 * keeps open for as long as the loader may know that name (the table
 * closes it once the object is gone). Takes copy. */
static void* load_copy(int copy, const struct stat* st, int flags, const struct copy_key* key,
                       const unsigned char* build_id, unsigned build_id_size, const char* path) {
  int fd = move_high(copy);
  char name[48];
  if (choose_name(&fd, st, name) < 0) {
    close(fd);
    return NULL;
  }
  void* handle = dlopen(name, flags);
  if (!handle) {
    const char* why = dlerror();
    client_fail(ENOEXEC, "loading the cached copy: %s", why ? why : "dlopen failed");
    close(fd);
    return NULL;
  }
  struct link_map* map = NULL;
  const char* loader_name = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : name;
  if (strcmp(loader_name, name) != 0 && !has_copys_segments(handle, fd)) {
    dlclose(handle);
    /* The name is that other object's: the descriptor behind it is not
     * needed for it. */
    close(fd);
    client_fail(ENOEXEC, "the loader knows %s for another object: not loaded", name);
    return NULL;
  }
  copy_table_add(key, build_id, build_id_size, path, handle, fd, (uint64_t)st->st_dev, (uint64_t)st->st_ino, name,
                 loader_name);
  return handle;
}

/* The table's object for hit, with one reference more (dlopen's), or NULL
 * when it is gone. Where the object went and the copy was loaded again
 * through another descriptor, the loader finds that object by the copy's
 * file, and from then on knows hit's name for it too: it is the answer,
 * and the entry follows it. That holds only while the kept descriptor is
 * still the copy: another file that the program put at its number is not
 * taken. */
static void* reuse(const struct copy_hit* hit, int flags) {
  void* handle = dlopen(hit->name, flags | RTLD_NOLOAD);
  struct link_map* map = NULL;
  if (!handle) {
    (void)dlerror();
  } else if (handle != hit->handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map ||
             strcmp(map->l_name, hit->loader_name) != 0) {
    /* Not the object the entry had: one the loader found by the file
     * behind the name. */
    struct stat st;
    if (fstat(hit->fd, &st) != 0 || (uint64_t)st.st_dev != hit->copy_dev || (uint64_t)st.st_ino != hit->copy_ino) {
      dlclose(handle);
      handle = NULL;
    }
  }
  copy_table_done(hit, handle);
  return handle;
}

/* Whether the operator asked for plain dlopen (VELMORA_DLOPEN_PLAIN set and
 * not "0"). */
static int plain_only(void) {
  const char* value = getenv("VELMORA_DLOPEN_PLAIN");
  return value && *value && strcmp(value, "0") != 0;
}

/* The size below which a library is loaded as it is, without asking: its
 * copy would save less than the asking costs. VELMORA_MIN_SIZE, as the
 * audit module reads it (a decimal number of bytes with an optional K, M
 * or G, powers of 1024; anything else keeps the default), except in a
 * secure-mode process, where the default holds. */
#define DEFAULT_MIN_SIZE (8ull << 20)

static unsigned long long min_size(void) {
  const char* text = secure_getenv("VELMORA_MIN_SIZE");
  unsigned long long size;
  return text && parse_size(text, &size) ? size : DEFAULT_MIN_SIZE;
}

/* The table's key of the file st describes. */
static struct copy_key key_of(const struct stat* st) {
  const struct copy_key key = {(uint64_t)st->st_dev, (uint64_t)st->st_ino, (int64_t)st->st_mtim.tv_sec,
                               (int64_t)st->st_mtim.tv_nsec, (int64_t)st->st_ctim.tv_sec, (int64_t)st->st_ctim.tv_nsec};
  return key;
}

/* A library file open at fd, of size bytes (its fstat's). */
struct open_file {
  int fd;
  unsigned long long size;
};

/* copy_table_find's reader of an open library file's build ID. */
static unsigned read_open_build_id(void* ctx, unsigned char id[COPY_BUILD_ID_MAX]) {
  struct open_file* file = ctx;
  struct proof_io io = {fd_pread, &file->fd};
  struct proof_object object;
  const char* reason = NULL;
  return proof_read(&io, file->size, &object, &reason) == PROOF_OK ? proof_build_id(&io, &object, id) : 0;
}

/* copy_table_find's reader of the build ID of the file at a path, which it
 * opens only for that (the times differ: rare). */
static unsigned read_path_build_id(void* ctx, unsigned char id[COPY_BUILD_ID_MAX]) {
  struct open_file file = {open((const char*)ctx, O_RDONLY | O_CLOEXEC | O_NONBLOCK), 0};
  if (file.fd < 0) return 0;
  struct stat st;
  unsigned size = 0;
  if (fstat(file.fd, &st) == 0) {
    file.size = (unsigned long long)st.st_size;
    size = read_open_build_id(&file, id);
  }
  close(file.fd);
  return size;
}

/* Whether path names a regular file below threshold (VELMORA_MIN_SIZE),
 * found by one stat before anything is opened. A copy of that file loaded
 * before (when the threshold was lower) stays its object: hit then holds
 * its entry (else hit->handle is NULL). */
static int is_small(const char* path, unsigned long long threshold, struct copy_hit* hit) {
  struct stat st;
  hit->handle = NULL;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (unsigned long long)st.st_size >= threshold) return 0;
  const struct copy_key key = key_of(&st);
  if (!copy_table_find(path, &key, read_path_build_id, (void*)path, hit)) hit->handle = NULL;
  return 1;
}

/* Opens path and gives the table's key of it. */
static int open_library(const char* path, struct stat* st, struct copy_key* key) {
  /* O_NONBLOCK: a FIFO opens at once instead of waiting for a writer. On
   * the regular file that alone goes on, the flag changes nothing. */
  int library = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (library < 0) {
    int code = errno;
    return client_fail(code, "%s: %s", path, client_errno_text(code));
  }
  int code = 0;
  if (fstat(library, st) != 0)
    code = errno;
  else if (!S_ISREG(st->st_mode))
    code = EINVAL;
  if (code != 0) {
    close(library);
    return client_fail(code, "%s: %s", path, code == EINVAL ? "not a regular file" : client_errno_text(code));
  }
  *key = key_of(st);
  return library;
}

static void* dlopen_copy(const char* path, int flags, const struct velmora_options* options,
                         enum velmora_source* source, int depth);

/* How deep needed libraries that lie beside a copy's file are loaded
 * first (each may have such libraries of its own). */
#define MAX_DEPTH 4

struct dependency_loader {
  int flags;
  const struct velmora_options* options;
  int depth;
};

/* A needed library beside the file, loaded first as velmora_dlopen would
 * (its path is absolute: dlopen searches nothing for it). */
static void* load_dependency(void* ctx, const char* path) {
  const struct dependency_loader* loader = ctx;
  if (loader->depth >= MAX_DEPTH) return NULL;
  void* handle = dlopen_copy(path, loader->flags, loader->options, NULL, loader->depth + 1);
  return handle ? handle : dlopen(path, loader->flags);
}

/* Asks for the copy of the open library file and loads it when it is
 * Found. An offer to fill is declined by closing the connection, which the
 * daemon takes as a failed filling: no second exchange, so the call as a
 * whole stays within the one deadline. */
static void* fetch_and_load(int library, const struct stat* library_st, const struct copy_key* key,
                            const char* path, int flags, const struct velmora_options* options, int depth,
                            enum velmora_source* how) {
  /* The file is read first: what it lacks, no copy can make up for. */
  struct proof_io library_io = {fd_pread, &library};
  struct proof_object library_object;
  const char* reason = NULL;
  if (proof_read(&library_io, (unsigned long long)library_st->st_size, &library_object, &reason) != PROOF_OK) {
    client_fail(ENOEXEC, "the library file: %s: the file is loaded", reason);
    return NULL;
  }
  if (library_object.soname == PROOF_NO_STRING) {
    /* Another object may need it by its file's name, which the loader
     * would match to no object loaded from a copy: it would load the file
     * beside the copy, a second instance. */
    client_fail(ECANCELED, "the library has no DT_SONAME: the file is loaded");
    return NULL;
  }
  if (library_object.build_id_size == 0) {
    client_fail(ECANCELED, "the library has no build ID (NT_GNU_BUILD_ID) to prove its copy by: the file is loaded");
    return NULL;
  }
  struct velmora_reply reply = VELMORA_REPLY_INIT;
  if (velmora_request(library, options, &reply) < 0) return NULL;
  void* handle = NULL;
  if (reply.kind == VELMORA_FOUND) {
    struct stat st;
    if (fstat(reply.fd, &st) != 0) {
      int code = errno;
      client_fail(code, "Found copy: fstat: %s", client_errno_text(code));
      close(reply.fd);
    } else {
      struct dependency_loader dependencies = {flags & ~RTLD_NOLOAD, options, depth};
      struct origin_loader loader = {load_dependency, &dependencies};
      struct origin_held held = {{NULL}, 0};
      unsigned char build_id[COPY_BUILD_ID_MAX];
      /* The library's, which the proof finds the copy's to be. */
      const unsigned build_id_size = proof_build_id(&library_io, &library_object, build_id);
      if (build_id_size == 0) {
        client_fail(ECANCELED, "the library's build ID (NT_GNU_BUILD_ID) cannot be read: the file is loaded");
        close(reply.fd);
      } else if (prove_copy(reply.fd, &st, library, &library_object, build_id, build_id_size, path, &loader, &held) <
                 0)
        close(reply.fd);
      else if ((handle = load_copy(reply.fd, &st, flags, key, build_id, build_id_size, path)) != NULL)
        *how = VELMORA_SOURCE_COPY;
      /* The copy holds what it needs now; without it they go. */
      for (int i = held.count; i-- > 0;) dlclose(held.handles[i]);
    }
  } else if (reply.kind == VELMORA_NEW) {
    close(reply.fd);
    velmora_release(reply.fill);
    *how = VELMORA_SOURCE_DECLINED;
  } else {
    *how = VELMORA_SOURCE_NO_COPY;
  }
  return handle;
}

static void* dlopen_copy(const char* path, int flags, const struct velmora_options* options,
                         enum velmora_source* source, int depth) {
  enum velmora_source how = VELMORA_SOURCE_FAILED;
  void* handle = NULL;
  struct copy_hit hit;
  unsigned long long threshold = 0; /* read once a look-up needs it */
  if (!path || !strchr(path, '/')) {
    /* dlopen would search for a bare name (or give the program itself for
     * NULL): there is no one file to ask about. */
    client_fail(EINVAL, "%s%s: not a path to a file", path ? "" : "(null)", path ? path : "");
  } else if (copy_table_find(path, NULL, NULL, NULL, &hit) && (handle = reuse(&hit, flags)) != NULL) {
    how = VELMORA_SOURCE_COPY;
  } else if ((handle = dlopen(path, flags | RTLD_NOLOAD)) != NULL) {
    how = VELMORA_SOURCE_LOADED;
  } else if ((void)dlerror(), is_small(path, threshold = min_size(), &hit)) {
    /* Left to the plain dlopen after this, unopened: the cost of a small
     * library's load stays about its own. */
    if (hit.handle && (handle = reuse(&hit, flags)) != NULL)
      how = VELMORA_SOURCE_COPY;
    else if (flags & RTLD_NOLOAD)
      client_fail(ENOENT, "%s: not loaded (RTLD_NOLOAD)", path);
    else
      client_fail(ECANCELED, "the library is smaller than VELMORA_MIN_SIZE: the file is loaded");
  } else {
    (void)dlerror();
    copy_table_sweep();
    struct stat st;
    struct copy_key key;
    int library = open_library(path, &st, &key);
    if (library >= 0) {
      struct open_file file = {library, (unsigned long long)st.st_size};
      if (copy_table_find(path, &key, read_open_build_id, &file, &hit) && (handle = reuse(&hit, flags)) != NULL)
        how = VELMORA_SOURCE_COPY;
      else if (flags & RTLD_NOLOAD)
        client_fail(ENOENT, "%s: not loaded (RTLD_NOLOAD)", path);
      else if (plain_only())
        client_fail(ECANCELED, "VELMORA_DLOPEN_PLAIN is set: the file is loaded");
      else if ((unsigned long long)st.st_size < threshold)
        client_fail(ECANCELED, "the library is smaller than VELMORA_MIN_SIZE: the file is loaded");
      else
        handle = fetch_and_load(library, &st, &key, path, flags, options, depth, &how);
      close(library);
    } else if (flags & RTLD_NOLOAD) {
      client_fail(ENOENT, "%s: not loaded (RTLD_NOLOAD)", path);
    }
  }
  if (source) *source = how;
  return handle;
}

void* velmora_dlopen_copy(const char* path, int flags, const struct velmora_options* options,
                          enum velmora_source* source) {
  return dlopen_copy(path, flags, options, source, 0);
}

/* What every program calls by this name: the same as the header's
 * velmora_dlopen_inline, with the fallback's dlopen made from here (so
 * with this library's search path, not the caller's), and only the sources
 * 1.0 defined (an object loaded already is the file). */
VELMORA_CLIENT_API void* velmora_dlopen(const char* path, int flags, const struct velmora_options* options,
                                        enum velmora_source* source) {
  enum velmora_source how = VELMORA_SOURCE_FAILED;
  void* handle = velmora_dlopen_copy(path, flags, options, &how);
  if (how == VELMORA_SOURCE_LOADED) how = VELMORA_SOURCE_NO_COPY;
  if (source) *source = how;
  return handle ? handle : dlopen(path, flags);
}
