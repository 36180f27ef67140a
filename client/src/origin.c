/* The $ORIGIN check; see origin.h. */
#include "origin.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc_name.h"

/* The longest DT_RUNPATH read, and the longest needed name. */
#define RUNPATH_SIZE 1024
#define NEEDED_SIZE 256

struct resolution {
  char runpath[RUNPATH_SIZE];
  char file_origin[PATH_MAX]; /* the file's directory */
  char copy_origin[32];       /* "/proc/<pid>/fd" */
  const char* reason;
  const struct origin_loader* loader;
  struct origin_held* held;
};

static int stop(struct resolution* r, const char* reason) {
  r->reason = reason;
  return 1;
}

static long fd_pread(void* ctx, void* buf, unsigned long n, long long offset) {
  return (long)pread(*(const int*)ctx, buf, n, (off_t)offset);
}

struct soname_match {
  const char* name;
  int same;
};

static int compare_soname(void* ctx, const char* text, unsigned long length) {
  struct soname_match* match = ctx;
  match->same = strlen(match->name) == length && memcmp(match->name, text, length) == 0;
  return 1;
}

/* 0 when candidate can be read and its DT_SONAME is not name (or it has
 * none): loaded by its path, it would go by that path and its soname only,
 * and the copy's needed name would not find it. Told before it is loaded,
 * so that a refusal runs none of its constructors (the file, loaded
 * instead, loads it once). What cannot be read is left to the load. */
static int may_go_by(const char* candidate, const char* name) {
  int fd = open(candidate, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  struct stat st;
  struct proof_io io = {fd_pread, &fd};
  struct proof_object object;
  struct soname_match match = {name, 0};
  char soname[NEEDED_SIZE];
  const char* reason = NULL;
  int may = 1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      proof_read(&io, (unsigned long long)st.st_size, &object, &reason) == PROOF_OK)
    may = object.soname != PROOF_NO_STRING &&
          proof_each_string(&io, &object, DT_SONAME, soname, sizeof soname, compare_soname, &match, &reason) == 1 &&
          match.same;
  close(fd);
  return may;
}

/* Loads candidate, where the file finds name, first; then the copy's
 * needed name must find that object (its soname, or a name it goes by).
 * 0 when it does. */
static int load_first(struct resolution* r, const char* candidate, const char* name) {
  if (r->held->count == ORIGIN_MAX_HELD) return stop(r, "too many needed libraries lie beside the library");
  if (!may_go_by(candidate, name))
    return stop(r, "a needed library beside the library is not found by its needed name");
  void* loaded = r->loader->load(r->loader->ctx, candidate);
  if (!loaded) return stop(r, "a needed library beside the library does not load");
  void* named = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (named) dlclose(named);
  if (named != loaded) {
    dlclose(loaded);
    return stop(r, "a needed library beside the library is not found by its needed name");
  }
  r->held->handles[r->held->count++] = loaded;
  return 0;
}

static int keep_runpath(void* ctx, const char* text, unsigned long length) {
  struct resolution* r = ctx;
  memcpy(r->runpath, text, length + 1);
  return 0;
}

/* Writes entry (length bytes) into out with each $ORIGIN or ${ORIGIN}
 * replaced by origin, then "/" and name. 0 when it does not fit or names
 * another dynamic string token. */
static int expand(char* out, size_t size, const char* entry, size_t length, const char* origin, const char* name) {
  size_t at = 0;
  for (size_t i = 0; i < length;) {
    const char* piece;
    size_t piece_length;
    if (entry[i] == '$') {
      if (length - i >= 9 && memcmp(entry + i, "${ORIGIN}", 9) == 0)
        i += 9;
      else if (length - i >= 7 && memcmp(entry + i, "$ORIGIN", 7) == 0)
        i += 7;
      else
        return 0;
      piece = origin;
      piece_length = strlen(origin);
    } else {
      piece = entry + i;
      piece_length = 1;
      ++i;
    }
    if (piece_length >= size - at) return 0;
    memcpy(out + at, piece, piece_length);
    at += piece_length;
  }
  size_t name_length = strlen(name);
  if (name_length + 2 > size - at) return 0;
  out[at++] = '/';
  memcpy(out + at, name, name_length + 1);
  return 1;
}

/* Whether candidate is there for the loader to find. */
static int exists(const char* candidate) {
  struct stat st;
  return stat(candidate, &st) == 0;
}

/* Whether glibc-hwcaps lie beside candidate: the loader would choose among
 * them first, which this check does not follow. */
static int has_hwcaps(const char* directory_of) {
  char dir[PATH_MAX];
  const char* slash = strrchr(directory_of, '/');
  size_t length = (size_t)(slash - directory_of);
  if (length + sizeof "/glibc-hwcaps" > sizeof dir) return 1;
  memcpy(dir, directory_of, length);
  memcpy(dir + length, "/glibc-hwcaps", sizeof "/glibc-hwcaps");
  return exists(dir);
}

/* Whether the loader knows name already, as the name an object was loaded
 * by or as an object's DT_SONAME: it then gives that object to every
 * needed name of it before it searches any path, to the copy as to the
 * file. (dlopen with RTLD_NOLOAD alone would also search this library's
 * own path and take an object found there by its file.) */
static int is_known_name(const char* name) {
  void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) {
    (void)dlerror();
    return 0;
  }
  struct link_map* map = NULL;
  int known = 0;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) {
    known = strcmp(map->l_name, name) == 0;
    ElfW(Addr) strtab = 0;
    ElfW(Addr) soname = (ElfW(Addr))-1; /* as wide as d_val, 32 or 64 bits */
    for (const ElfW(Dyn)* entry = map->l_ld; entry && entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_STRTAB) strtab = entry->d_un.d_ptr;
      if (entry->d_tag == DT_SONAME) soname = entry->d_un.d_val;
    }
    /* The loader relocates DT_STRTAB in place where the dynamic section
     * is writable; elsewhere it is still the object's own address. */
    if (strtab && strtab < map->l_addr) strtab += map->l_addr;
    if (!known && strtab && soname != (ElfW(Addr))-1) known = strcmp((const char*)(strtab + soname), name) == 0;
  }
  dlclose(handle);
  return known;
}

/* Walks the DT_RUNPATH entries for one needed name, as the loader searches
 * them, up to the first that finds it: an $ORIGIN entry must find nothing
 * from the copy's place, and what it finds from the file's directory is
 * loaded first; a plain entry finds the same for both. */
static int check_needed(void* ctx, const char* name, unsigned long length) {
  struct resolution* r = ctx;
  (void)length;
  if (strchr(name, '/')) return 0; /* a path: no search */
  if (is_known_name(name)) return 0; /* that object, for both */
  char candidate[PATH_MAX];
  for (const char* entry = r->runpath;;) {
    const char* end = strchr(entry, ':');
    size_t entry_length = end ? (size_t)(end - entry) : strlen(entry);
    if (proof_names_origin(entry, entry_length)) {
      if (!expand(candidate, sizeof candidate, entry, entry_length, r->copy_origin, name))
        return stop(r, "an $ORIGIN entry cannot be expanded");
      if (exists(candidate)) return stop(r, "a needed library would be found through the copy's $ORIGIN");
      if (!expand(candidate, sizeof candidate, entry, entry_length, r->file_origin, name))
        return stop(r, "an $ORIGIN entry cannot be expanded");
      if (has_hwcaps(candidate)) return stop(r, "glibc-hwcaps lie beside a needed library");
      if (exists(candidate)) return load_first(r, candidate, name);
    } else if (memchr(entry, '$', entry_length)) {
      /* $LIB or $PLATFORM: where it finds the name is the loader's to say. */
      return stop(r, "a RUNPATH entry names another dynamic string token");
    } else if (entry_length > 0 && expand(candidate, sizeof candidate, entry, entry_length, "", name) &&
               exists(candidate)) {
      return 0; /* both find it here */
    }
    if (!end) return 0;
    entry = end + 1;
  }
}

/* Whether the environment the process started with (/proc/self/environ)
 * sets LD_LIBRARY_PATH to a value that is not empty: 1, 0, or -1 where it
 * cannot be read. */
static int started_with_library_path(void) {
  int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  static const char name[] = "LD_LIBRARY_PATH=";
  const size_t name_length = sizeof name - 1;
  /* matched: how much of the name the current entry began with, or more
   * than its length once the entry is known to be another. */
  size_t matched = 0;
  int set = 0;
  char buffer[256];
  ssize_t got;
  while (!set && (got = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < got && !set; ++i) {
      const char c = buffer[i];
      if (c == '\0')
        matched = 0;
      else if (matched == name_length)
        set = 1; /* the value is not empty */
      else if (matched < name_length && c == name[matched])
        ++matched;
      else
        matched = name_length + 1;
    }
  }
  if (got < 0 && !set) set = -1;
  close(fd);
  return set;
}

/* Whether the loader may search a library path of its own before any
 * RUNPATH: the LD_LIBRARY_PATH it took from the environment the process
 * started with, which a later setenv or unsetenv does not change for it
 * (it stays in /proc/self/environ, as getenv may no longer show it), or
 * a --library-path it was given where it was run as a command (AT_BASE 0:
 * the kernel started no interpreter), which nothing shows. Both are the
 * process's for its life (a forked child's too): they are read once, or
 * again while /proc cannot tell. The variable as it is now counts too: a
 * program that set its title over the environment it started with has
 * moved that environment there. Anything that cannot be read counts as a
 * path. */
static int loader_has_library_path(void) {
  static atomic_int at_start = -1; /* started_with_library_path's answer, or -1 */
  const char* now = getenv("LD_LIBRARY_PATH");
  if (now && *now) return 1;
  int known = atomic_load_explicit(&at_start, memory_order_relaxed);
  if (known < 0) {
    known = getauxval(AT_BASE) == 0 ? 1 : started_with_library_path();
    if (known < 0) return 1;
    atomic_store_explicit(&at_start, known, memory_order_relaxed);
  }
  return known;
}

int origin_resolves_alike(const struct proof_io* io, const struct proof_object* copy, const char* path,
                          const struct origin_loader* loader, struct origin_held* held, const char** reason) {
  *reason = NULL;
  if (copy->uses_origin == 2) return *reason = "a needed name uses $ORIGIN", 0;
  /* Where DT_RUNPATH is present the loader ignores DT_RPATH; DT_RPATH
   * alone would pass on to the needed libraries' own searches. */
  if (copy->runpath == PROOF_NO_STRING) return *reason = "$ORIGIN in DT_RPATH", 0;
  if (loader_has_library_path()) return *reason = "the loader has a library path (LD_LIBRARY_PATH)", 0;
  if (getauxval(AT_SECURE)) return *reason = "the process runs in secure mode", 0;

  struct resolution* r = malloc(sizeof *r);
  if (!r) return *reason = "out of memory", 0;
  int alike = 0;
  char needed[NEEDED_SIZE];
  /* The file's $ORIGIN: its directory, as the loader takes it from the
   * name it is loaded by (made absolute, links not followed). */
  const char* slash = strrchr(path, '/');
  size_t length = (size_t)(slash - path);
  size_t at = 0;
  if (path[0] != '/') {
    if (!getcwd(r->file_origin, sizeof r->file_origin)) {
      *reason = "the working directory cannot be read";
      goto done;
    }
    at = strlen(r->file_origin);
    r->file_origin[at++] = '/';
  }
  if (length == 0 && path[0] == '/') length = 1;
  if (length >= sizeof r->file_origin - at) goto done;
  memcpy(r->file_origin + at, path, length);
  r->file_origin[at + length] = '\0';
  *proc_fd_directory(r->copy_origin, (unsigned long)getpid()) = '\0';

  r->reason = NULL;
  r->loader = loader;
  r->held = held;
  if (proof_each_string(io, copy, DT_RUNPATH, r->runpath, sizeof r->runpath, keep_runpath, r, reason) != PROOF_OK)
    goto done;
  int rc = proof_each_string(io, copy, DT_NEEDED, needed, sizeof needed, check_needed, r, reason);
  if (rc == 1 && r->reason) *reason = r->reason;
  alike = rc == PROOF_OK && !r->reason;
done:
  if (!alike && !*reason) *reason = "the library's directory is too long";
  free(r);
  return alike;
}
