/* velmora_dlopen: the cache in one call. The header's velmora_dlopen loads
 * the file itself where velmora_dlopen_copy gives nothing; this file holds
 * velmora_dlopen_copy and, for programs built against 1.0, the library's
 * own velmora_dlopen@VELMORA_1. */
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

/* Whether text, up to its end or a NUL, names $ORIGIN. */
static int names_origin(const char* text, size_t size) {
  static const char* const forms[] = {"$ORIGIN", "${ORIGIN}"};
  size_t length = strnlen(text, size);
  for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i)
    if (memmem(text, length, forms[i], strlen(forms[i]))) return 1;
  return 0;
}

/* Longest part of one string that is looked at. */
#define NAME_WINDOW 4095

/* Whether the object in fd names $ORIGIN in its search paths or needed
 * names. Loaded through /proc/<pid>/fd/N, $ORIGIN would stand for
 * /proc/<pid>/fd, where nothing it needs lies. Anything this does not
 * understand counts as no: dlopen judges the file. Three reads as a rule:
 * the first bytes (the ELF header and its program headers), the dynamic
 * section, and the few strings, which lie close together in the string
 * table. */
static int uses_origin(int fd) {
  union {
    ElfW(Ehdr) header;
    unsigned char bytes[1024];
  } first;
  ssize_t got = pread(fd, first.bytes, sizeof first.bytes, 0);
  const ElfW(Ehdr)* header = &first.header;
  if (got < (ssize_t)sizeof *header || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_phentsize != sizeof(ElfW(Phdr)) || header->e_phnum == 0 || header->e_phnum > 64)
    return 0;
  ElfW(Phdr) segments[64];
  size_t segments_size = header->e_phnum * sizeof segments[0];
  if (header->e_phoff <= (ElfW(Off))got && segments_size <= (size_t)got - header->e_phoff)
    memcpy(segments, first.bytes + header->e_phoff, segments_size);
  else if (pread(fd, segments, segments_size, (off_t)header->e_phoff) != (ssize_t)segments_size)
    return 0;
  const ElfW(Phdr)* dynamic = NULL;
  for (size_t i = 0; i < header->e_phnum; ++i)
    if (segments[i].p_type == PT_DYNAMIC) dynamic = &segments[i];
  if (!dynamic) return 0;

  /* The string table's address and size, and the offsets of the strings
   * that can hold $ORIGIN. */
  ElfW(Addr) strtab = 0;
  ElfW(Xword) strtab_size = 0;
  ElfW(Xword) names[64];
  size_t name_count = 0;
  ElfW(Dyn) entries[64];
  const off_t end = (off_t)(dynamic->p_offset + dynamic->p_filesz);
  for (off_t at = (off_t)dynamic->p_offset; at < end;) {
    size_t want = sizeof entries;
    if ((size_t)(end - at) < want) want = (size_t)(end - at) / sizeof entries[0] * sizeof entries[0];
    if (want == 0) break;
    got = pread(fd, entries, want, at);
    if (got < (ssize_t)sizeof entries[0]) return 0;
    size_t count = (size_t)got / sizeof entries[0];
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].d_tag == DT_NULL) goto listed;
      if (entries[i].d_tag == DT_STRTAB) strtab = entries[i].d_un.d_ptr;
      if (entries[i].d_tag == DT_STRSZ) strtab_size = entries[i].d_un.d_val;
      if ((entries[i].d_tag == DT_RUNPATH || entries[i].d_tag == DT_RPATH || entries[i].d_tag == DT_NEEDED) &&
          name_count < sizeof names / sizeof names[0])
        names[name_count++] = entries[i].d_un.d_val;
    }
    at += (off_t)(count * sizeof entries[0]);
  }
listed:
  if (strtab == 0 || name_count == 0) return 0;
  off_t strtab_offset = -1;
  for (size_t i = 0; i < header->e_phnum; ++i)
    if (segments[i].p_type == PT_LOAD && strtab >= segments[i].p_vaddr &&
        strtab < segments[i].p_vaddr + segments[i].p_filesz)
      strtab_offset = (off_t)(strtab - segments[i].p_vaddr + segments[i].p_offset);
  if (strtab_offset < 0) return 0;

  /* One read from the first string to a window past the last, short of
   * the table's end; strings spread further apart are read one by one. */
  ElfW(Xword) lowest = names[0], highest = names[0];
  for (size_t i = 1; i < name_count; ++i) {
    if (names[i] < lowest) lowest = names[i];
    if (names[i] > highest) highest = names[i];
  }
  char text[8192];
  if (highest - lowest <= sizeof text - NAME_WINDOW) {
    size_t want = (size_t)(highest - lowest) + NAME_WINDOW;
    if (strtab_size > highest && strtab_size - lowest < want) want = (size_t)(strtab_size - lowest);
    got = pread(fd, text, want, strtab_offset + (off_t)lowest);
    if (got <= 0) return 0;
    for (size_t i = 0; i < name_count; ++i)
      if (names[i] - lowest < (ElfW(Xword))got &&
          names_origin(text + (names[i] - lowest), (size_t)got - (size_t)(names[i] - lowest)))
        return 1;
    return 0;
  }
  for (size_t i = 0; i < name_count; ++i) {
    got = pread(fd, text, NAME_WINDOW, strtab_offset + (off_t)names[i]);
    if (got > 0 && names_origin(text, (size_t)got)) return 1;
  }
  return 0;
}

/* The descriptors that every process's table holds from its start (the
 * kernel's NR_OPEN_DEFAULT, a long's bits). A number past them would make
 * the kernel grow the table, which in a process with more than one thread
 * waits for an RCU grace period: milliseconds, where the whole load takes
 * about one. */
#define FIRST_TABLE_SIZE ((int)(sizeof(long) * CHAR_BIT))

/* Moves fd to a high number (closing fd), so that a kept copy takes none of
 * the low numbers a program counts on: the lowest free one from three
 * quarters of the table every process starts with (or of the descriptor
 * limit, when that is lower), which grows no table that was not full
 * already. Where no such number is free, fd stays. The limit is asked
 * only when the first try finds it lower (EINVAL), which saves a system
 * call on every load. */
static int move_high(int fd) {
  int base = FIRST_TABLE_SIZE / 4 * 3;
  int high = base > fd ? fcntl(fd, F_DUPFD_CLOEXEC, base) : -1;
  if (high < 0 && base > fd && errno == EINVAL) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)FIRST_TABLE_SIZE) {
      base = (int)(limit.rlim_cur / 4 * 3);
      if (base > fd) high = fcntl(fd, F_DUPFD_CLOEXEC, base);
    }
  }
  if (high < 0) return fd;
  close(fd);
  return high;
}

/* Writes "/proc/<pid>/fd/<fd>" into name (room for 48 bytes). By hand: the
 * first printf call in a process costs tens of microseconds, as much as
 * the rest of the request, and a process loading its libraries may not
 * have made one yet. */
static void proc_fd_name(char name[48], long pid, int fd) {
  char* at = name;
  static const char prefix[] = "/proc/";
  memcpy(at, prefix, sizeof prefix - 1);
  at += sizeof prefix - 1;
  long numbers[2] = {pid, fd};
  for (int i = 0; i < 2; ++i) {
    char digits[24];
    int count = 0;
    unsigned long value = (unsigned long)numbers[i];
    do digits[count++] = (char)('0' + value % 10);
    while ((value /= 10) != 0);
    while (count > 0) *at++ = digits[--count];
    if (i == 0) {
      memcpy(at, "/fd/", 4);
      at += 4;
    }
  }
  *at = '\0';
}

/* Loads the copy under /proc/<pid>/fd/N and keeps its descriptor N open:
 * the name then stays true for the life of the process, in this process
 * and in any other that looks (a debugger, say), unlike /proc/self/fd/N.
 * The descriptor goes only when the loader took an object that it had
 * loaded already (the same copy, through an earlier descriptor, which
 * keeps its name). Takes copy. */
static void* load_copy(int copy, int flags) {
  if (uses_origin(copy)) {
    close(copy);
    client_fail(ENOEXEC, "the copy uses $ORIGIN, which would stand for /proc/<pid>/fd: not loaded");
    return NULL;
  }
  int fd = move_high(copy);
  char name[48];
  /* Another component may have loaded an object under this name and closed
   * its descriptor since: the loader would take that object for this one. */
  for (int tries = 0;; ++tries) {
    proc_fd_name(name, (long)getpid(), fd);
    if (!is_loaded_name(name)) break;
    int next = tries < 64 ? fcntl(fd, F_DUPFD_CLOEXEC, fd + 1) : -1;
    close(fd);
    if (next < 0) {
      client_fail(EMFILE, "no free descriptor number to load the copy through");
      return NULL;
    }
    fd = next;
  }
  void* handle = dlopen(name, flags);
  if (!handle) {
    const char* why = dlerror();
    client_fail(ENOEXEC, "loading the cached copy: %s", why ? why : "dlopen failed");
    close(fd);
    return NULL;
  }
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && strcmp(map->l_name, name) != 0) close(fd);
  return handle;
}

/* Asks for the copy of the file at path and loads it when it is Found. An
 * offer to fill is declined by closing the connection, which the daemon
 * takes as a failed filling: no second exchange, so the call as a whole
 * stays within the one deadline. */
static void* fetch_and_load(const char* path, int flags, const struct velmora_options* options,
                            enum velmora_source* how) {
  *how = VELMORA_SOURCE_FAILED;
  /* O_NONBLOCK: a FIFO opens at once instead of waiting for a writer. On
   * the regular file that alone goes on, the flag changes nothing. */
  int library = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (library < 0) {
    int code = errno;
    client_fail(code, "%s: %s", path, client_errno_text(code));
    return NULL;
  }
  struct stat st;
  int code = 0;
  if (fstat(library, &st) != 0)
    code = errno;
  else if (!S_ISREG(st.st_mode))
    code = EINVAL;
  if (code != 0) {
    close(library);
    client_fail(code, "%s: %s", path, code == EINVAL ? "not a regular file" : client_errno_text(code));
    return NULL;
  }
  struct velmora_reply reply = VELMORA_REPLY_INIT;
  int rc = velmora_request(library, options, &reply);
  close(library);
  void* handle = NULL;
  if (rc < 0) return NULL;
  if (reply.kind == VELMORA_FOUND) {
    handle = load_copy(reply.fd, flags);
    if (handle) *how = VELMORA_SOURCE_COPY;
  } else if (reply.kind == VELMORA_NEW) {
    close(reply.fd);
    velmora_release(reply.fill);
    *how = VELMORA_SOURCE_DECLINED;
  } else {
    *how = VELMORA_SOURCE_NO_COPY;
  }
  return handle;
}

void* velmora_dlopen_copy(const char* path, int flags, const struct velmora_options* options,
                          enum velmora_source* source) {
  enum velmora_source how = VELMORA_SOURCE_FAILED;
  void* handle = NULL;
  if (!path || !strchr(path, '/')) {
    /* dlopen would search for a bare name (or give the program itself for
     * NULL): there is no one file to ask about. */
    client_fail(EINVAL, "%s%s: not a path to a file", path ? "" : "(null)", path ? path : "");
  } else if ((handle = dlopen(path, flags | RTLD_NOLOAD)) != NULL) {
    how = VELMORA_SOURCE_LOADED;
  } else {
    (void)dlerror();
    if (flags & RTLD_NOLOAD)
      client_fail(ENOENT, "%s: not loaded (RTLD_NOLOAD)", path);
    else
      handle = fetch_and_load(path, flags, options, &how);
  }
  if (source) *source = how;
  return handle;
}

/* What programs built against 1.0 call: the same, with the fallback's
 * dlopen made from here (so with this library's search path, not the
 * caller's). */
VELMORA_CLIENT_API void* velmora_dlopen_1_0(const char* path, int flags, const struct velmora_options* options,
                                            enum velmora_source* source);
/* (The directive rather than GCC's symver attribute, which clang lacks.) */
__asm__(".symver velmora_dlopen_1_0, velmora_dlopen@VELMORA_1");

void* velmora_dlopen_1_0(const char* path, int flags, const struct velmora_options* options,
                         enum velmora_source* source) {
  void* handle = velmora_dlopen_copy(path, flags, options, source);
  return handle ? handle : dlopen(path, flags);
}
