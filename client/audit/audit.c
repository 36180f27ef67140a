/* libvelmora_audit: an rtld-audit module (LD_AUDIT) through which the
 * loader maps a program's large libraries from the daemon's copies. At each
 * name the loader is about to open, a file of at least the size threshold
 * is asked for once; a proven copy answers as /proc/PID/fd/N, anything
 * else leaves the loader's own name. A copy the loader searched for keeps
 * the searched name (and its $ORIGIN); one opened by the name given to it
 * (a dlopen of a path) is known as /proc/PID/fd/N, a name that a debugger
 * attached to the process opens too (/proc/self would be the debugger's
 * own), and its $ORIGIN, /proc/PID/fd, is given back its file's directory
 * in the searches it makes. */
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "copy_proof.h"
#include "memory.h"
#include "settings.h"
#include "system.h"
#include "table.h"
#include "wire.h"

#define EXPORTED __attribute__((visibility("default")))

static const char proc[] = "/proc/";
#define PROC_LENGTH (sizeof proc - 1)

/* Set once the daemon could not be reached or did not answer in time: no
 * later library of this process waits for it again. */
static int daemon_gone;

/* The last search name given back with another directory (mapped_name)
 * for the one the loader had (searched_name): the loader copies it before
 * it asks again, and names the object it opens after searched_name. Twice
 * the longest path, which no file it could open exceeds. */
static char mapped_name[8192];
static char searched_name[8192];

/* Whether text begins with the length bytes of prefix (read no further
 * than text's end). */
static int starts_with(const char* text, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] != prefix[i]) return 0;
  return 1;
}

static void append(char* buffer, size_t* used, size_t room, const char* text) {
  for (; *text && *used + 1 < room; ++text) buffer[(*used)++] = *text;
  buffer[*used] = '\0';
}

/* "velmora_audit: PATH: WHAT" on standard error, where asked for. */
static void complain(const char* path, const char* what) {
  if (!settings.verbose) return;
  char line[512];
  size_t used = 0;
  append(line, &used, sizeof line - 1, "velmora_audit: ");
  append(line, &used, sizeof line - 1, path);
  append(line, &used, sizeof line - 1, ": ");
  append(line, &used, sizeof line - 1, what);
  line[used++] = '\n';
  sys_write(2, line, used);
}

static void append_number(char* buffer, size_t* used, unsigned long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (count) buffer[(*used)++] = digits[--count];
  buffer[*used] = '\0';
}

/* "/proc/PID/fd/N", for this process: a forked child names its inherited
 * copies with its own pid. */
static void name_copy(struct entry* entry) {
  size_t used = 0;
  append(entry->name, &used, sizeof entry->name, proc);
  append_number(entry->name, &used, (unsigned long)sys_getpid());
  append(entry->name, &used, sizeof entry->name, "/fd/");
  append_number(entry->name, &used, (unsigned long)entry->copy_fd);
}

/* Whether the entry's name, looked up as the loader will, is its copy: a
 * /proc of another pid namespace, or a descriptor number the program has
 * since closed or put another file on, would name something else. */
static int names_copy(const struct entry* entry) {
  struct stat by_name;
  if (sys_fstatat(AT_FDCWD, entry->name, &by_name, 0) != 0) return 0;
  return by_name.st_dev == entry->copy_dev && by_name.st_ino == entry->copy_ino;
}

/* Whether the entry's copy is still where its name, made for this process,
 * points. */
static int still_named(struct entry* entry) {
  name_copy(entry);
  return names_copy(entry);
}

/* Moves a kept copy's descriptor to a high number (closing fd), as
 * velmora_dlopen does, so that it takes none of the low numbers a program
 * counts on (a program started with standard error closed would otherwise
 * find the copy at 2, and its children, without it, their stderr): the
 * lowest free one from 48, three quarters of the table every process starts
 * with (the kernel's NR_OPEN_DEFAULT, a long's bits), or, where the
 * descriptor limit is lower than that table, from three quarters of the
 * limit. Where no such number is free, fd stays. */
#define FIRST_TABLE_SIZE ((long)(sizeof(long) * 8))
static int move_high(int fd) {
  long base = FIRST_TABLE_SIZE / 4 * 3;
  if (base <= fd) return fd;
  long high = sys_fcntl(fd, F_DUPFD_CLOEXEC, base);
  struct rlimit limit;
  if (high == -EINVAL && sys_prlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)FIRST_TABLE_SIZE &&
      (base = (long)(limit.rlim_cur / 4 * 3)) > fd)
    high = sys_fcntl(fd, F_DUPFD_CLOEXEC, base);
  if (high < 0) return fd;
  sys_close(fd);
  return (int)high;
}

/* Asks the daemon for path's file (open as library_fd) and records what
 * came of it in entry. */
static void fill_entry(struct entry* entry, const char* path, int library_fd) {
  if (daemon_gone) return;
  int copy;
  enum answer answer = ask_daemon(settings.socket_path, library_fd, settings.deadline_ms, &copy);
  switch (answer) {
    case ANSWER_FOUND:
      break;
    case ANSWER_NO_FILE:
      complain(path, "the daemon has no copy (NoFile)");
      return;
    case ANSWER_NEW:
      complain(path, "the daemon asked for a filling (New), declined");
      return;
    case ANSWER_BROKEN:
      complain(path, "the daemon's reply is not one of its replies");
      return;
    case ANSWER_UNREACHABLE:
      complain(path, "no daemon answered in time; asking no more");
      daemon_gone = 1;
      return;
  }
  struct stat st;
  const char* reason = "the copy is not a regular file";
  if (sys_fstatat(copy, "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode) ||
      !copy_is_proven(copy, library_fd, (uint64_t)st.st_size, &reason)) {
    complain(path, reason);
    sys_close(copy);
    return;
  }
  entry->copy_fd = move_high(copy);
  entry->copy_dev = st.st_dev;
  entry->copy_ino = st.st_ino;
  name_copy(entry);
  if (!names_copy(entry)) {
    complain(path, "/proc does not name the copy (a /proc of another pid namespace?)");
    sys_close(entry->copy_fd);
    entry->copy_fd = -1;
  }
}

/* Whether st is a library file worth asking the daemon for: at least the
 * threshold, and with a name (a memory file, which has none, is a copy
 * already: velmora_dlopen's, or one named in /proc by a program). */
static int worth_asking(const struct stat* st) {
  return S_ISREG(st->st_mode) && st->st_nlink > 0 && (uint64_t)st->st_size >= settings.min_size;
}

/* The name the loader should open for path: its copy's, or NULL for the
 * file itself. Most names are below the threshold or not there at all:
 * one stat tells, before anything is opened. */
static const char* copy_for(const char* path) {
  struct stat st;
  if (sys_fstatat(AT_FDCWD, path, &st, 0) != 0 || !worth_asking(&st)) return 0;
  int fd = (int)sys_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const char* name = 0;
  /* The file opened is the one asked about, whatever the path named before. */
  if (sys_fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && worth_asking(&st)) {
    struct file_id id = {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (uint64_t)st.st_size};
    struct entry* entry = table_find(&id);
    if (!entry && (entry = table_add(&id, path))) {
      fill_entry(entry, path, fd);
    } else if (entry && entry->copy_fd >= 0 && !still_named(entry)) {
      /* The program closed the copy's descriptor or put a file of its own
       * there (the number is its own now, not closed here): asked again,
       * the daemon gives the same copy, which the loader then knows as the
       * object it has loaded. */
      entry->copy_fd = -1;
      fill_entry(entry, path, fd);
    }
    /* A kept copy_fd was just checked (here, or by fill_entry). */
    if (entry && entry->copy_fd >= 0) name = entry->name;
  }
  sys_close(fd);
  return name;
}

/* name with the searching object's $ORIGIN replaced by the directory it
 * stands for, where that object has a recorded origin (its cookie). */
static const char* map_origin(const char* name, const uintptr_t* cookie) {
  const struct origin* origin = table_origin_at(*cookie);
  if (!origin || !starts_with(name, origin->loader_directory, origin->loader_length) ||
      name[origin->loader_length] != '/')
    return name;
  const char* rest = name + origin->loader_length;
  size_t rest_length = strlen(rest);
  size_t name_length = origin->loader_length + rest_length;
  if (origin->length + rest_length >= sizeof mapped_name || name_length >= sizeof searched_name) return name;
  memcpy(mapped_name, origin->directory, origin->length);
  memcpy(mapped_name + origin->length, rest, rest_length + 1);
  memcpy(searched_name, name, name_length + 1);
  return mapped_name;
}

static int has_slash(const char* name) {
  for (; *name; ++name)
    if (*name == '/') return 1;
  return 0;
}

EXPORTED unsigned la_version(unsigned version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }

EXPORTED char* la_objsearch(const char* name, uintptr_t* cookie, unsigned flag) {
  (void)flag;
  if (settings.off || !name) return (char*)name;
  const char* searched = map_origin(name, cookie);
  /* A bare name is not a file yet: the loader asks again with each
   * candidate path. */
  if (!has_slash(searched)) return (char*)searched;
  const char* copy = copy_for(searched);
  return (char*)(copy ? copy : searched);
}

/* An object the loader names below /proc is a copy opened by the name
 * given to it (a dlopen or DT_NEEDED of a path), or a library found through
 * such a copy's $ORIGIN and named as searched. Either one's own $ORIGIN
 * searches are meant for its file's directory. */
EXPORTED unsigned la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
  (void)lmid;
  const char* name = map->l_name;
  if (!name || !starts_with(name, proc, PROC_LENGTH)) return 0;
  const struct entry* entry = table_find_name(name);
  struct origin* origin = 0;
  if (entry)
    origin = table_add_origin(name, directory_length(name), entry->directory, entry->directory_length);
  else if (strcmp(name, searched_name) == 0)
    origin = table_add_origin(searched_name, directory_length(searched_name), mapped_name,
                              directory_length(mapped_name));
  if (origin) *cookie = (uintptr_t)origin;
  return 0; /* no symbol binding is audited */
}
