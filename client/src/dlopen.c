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
#include <stdint.h>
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

/* Whether the string at offset at of fd names $ORIGIN, within its first
 * NAME_WINDOW bytes: read in pieces, each keeping the end of the one before
 * it, so that a form split between two is still seen. */
static int string_names_origin(int fd, off_t at) {
  char piece[512];
  const size_t overlap = sizeof "${ORIGIN}" - 2;
  size_t kept = 0;
  for (size_t looked = 0; looked < NAME_WINDOW;) {
    ssize_t got = pread(fd, piece + kept, sizeof piece - kept, at);
    if (got <= 0) return 0;
    const char* nul = memchr(piece + kept, '\0', (size_t)got);
    size_t length = nul ? (size_t)(nul - piece) : kept + (size_t)got;
    if (names_origin(piece, length)) return 1;
    if (nul) return 0;
    at += got;
    looked += (size_t)got;
    kept = length < overlap ? length : overlap;
    memmove(piece, piece + length - kept, kept);
  }
  return 0;
}

/* What the check below reads at once: the ELF header with its program
 * headers, then the dynamic section, then the strings, in one buffer taken
 * in turn. It is kept small because stack is memory: the loader that runs
 * next goes no deeper than some 12 KiB, and every page of a deeper frame
 * here (touched one by one by a hardened build's stack probes) would be a
 * page of anonymous memory more in every process that loads a copy. */
#define READ_SIZE 2048
/* The loadable segments remembered; a file with more is not understood. */
#define MAX_LOADS 16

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
    ElfW(Phdr) segments[READ_SIZE / sizeof(ElfW(Phdr))];
    ElfW(Dyn) entries[READ_SIZE / sizeof(ElfW(Dyn))];
    char text[READ_SIZE];
  } buffer;
  ssize_t got = pread(fd, buffer.text, sizeof buffer.text, 0);
  if (got < (ssize_t)sizeof buffer.header || memcmp(buffer.header.e_ident, ELFMAG, SELFMAG) != 0 ||
      buffer.header.e_phentsize != sizeof(ElfW(Phdr)) || buffer.header.e_phnum == 0)
    return 0;
  const size_t segment_count = buffer.header.e_phnum;
  const size_t segments_size = segment_count * sizeof(ElfW(Phdr));
  const ElfW(Off) segments_at = buffer.header.e_phoff;
  if (segments_size > sizeof buffer.text) return 0;
  if (segments_at > (ElfW(Off))got || segments_size > (size_t)got - segments_at) {
    if (segments_at > (ElfW(Off))INT64_MAX ||
        pread(fd, buffer.text, segments_size, (off_t)segments_at) != (ssize_t)segments_size)
      return 0;
  } else if (segments_at != 0) {
    memmove(buffer.text, buffer.text + segments_at, segments_size);
  }

  /* The dynamic section and the loadable segments, which place the string
   * table in the file. */
  ElfW(Off) dynamic_at = 0;
  ElfW(Xword) dynamic_size = 0;
  struct {
    ElfW(Addr) address;
    ElfW(Xword) size;
    ElfW(Off) offset;
  } loads[MAX_LOADS];
  size_t load_count = 0;
  for (size_t i = 0; i < segment_count; ++i) {
    const ElfW(Phdr)* segment = &buffer.segments[i];
    if (segment->p_type == PT_DYNAMIC) {
      dynamic_at = segment->p_offset;
      dynamic_size = segment->p_filesz;
    } else if (segment->p_type == PT_LOAD) {
      if (load_count == MAX_LOADS) return 0;
      loads[load_count].address = segment->p_vaddr;
      loads[load_count].size = segment->p_filesz;
      loads[load_count].offset = segment->p_offset;
      ++load_count;
    }
  }
  if (dynamic_size == 0 || dynamic_at > (ElfW(Off))INT64_MAX) return 0;

  /* The string table's address and size, and the offsets of the strings
   * that can hold $ORIGIN. */
  ElfW(Addr) strtab = 0;
  ElfW(Xword) strtab_size = 0;
  ElfW(Xword) names[64];
  size_t name_count = 0;
  const off_t end = (off_t)dynamic_at + (off_t)(dynamic_size / sizeof(ElfW(Dyn)) * sizeof(ElfW(Dyn)));
  for (off_t at = (off_t)dynamic_at; at < end;) {
    size_t want = sizeof buffer.entries;
    if ((size_t)(end - at) < want) want = (size_t)(end - at);
    got = pread(fd, buffer.entries, want, at);
    if (got < (ssize_t)sizeof(ElfW(Dyn))) return 0;
    const size_t count = (size_t)got / sizeof(ElfW(Dyn));
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Dyn)* entry = &buffer.entries[i];
      if (entry->d_tag == DT_NULL) goto listed;
      if (entry->d_tag == DT_STRTAB) strtab = entry->d_un.d_ptr;
      if (entry->d_tag == DT_STRSZ) strtab_size = entry->d_un.d_val;
      if ((entry->d_tag == DT_RUNPATH || entry->d_tag == DT_RPATH || entry->d_tag == DT_NEEDED) &&
          name_count < sizeof names / sizeof names[0])
        names[name_count++] = entry->d_un.d_val;
    }
    at += (off_t)(count * sizeof(ElfW(Dyn)));
  }
listed:
  if (strtab == 0 || name_count == 0) return 0;
  off_t strtab_offset = -1;
  for (size_t i = 0; i < load_count; ++i)
    if (strtab >= loads[i].address && strtab - loads[i].address < loads[i].size)
      strtab_offset = (off_t)(strtab - loads[i].address + loads[i].offset);
  if (strtab_offset < 0) return 0;

  /* One read from the first string on, short of the table's end; a string
   * that does not end within it is read on its own. */
  ElfW(Xword) lowest = names[0];
  for (size_t i = 1; i < name_count; ++i)
    if (names[i] < lowest) lowest = names[i];
  size_t want = sizeof buffer.text;
  if (strtab_size > lowest && strtab_size - lowest < want) want = (size_t)(strtab_size - lowest);
  got = pread(fd, buffer.text, want, strtab_offset + (off_t)lowest);
  if (got <= 0) return 0;
  for (size_t i = 0; i < name_count; ++i) {
    const ElfW(Xword) in = names[i] - lowest;
    if (in < (ElfW(Xword))got && memchr(buffer.text + in, '\0', (size_t)got - (size_t)in)) {
      if (names_origin(buffer.text + in, (size_t)got - (size_t)in)) return 1;
    } else if (string_names_origin(fd, strtab_offset + (off_t)names[i])) {
      return 1;
    }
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
