/* libvelmora_audit: an rtld-audit module (LD_AUDIT) through which the
 * loader maps a program's large libraries from the daemon's copies. At each
 * name the loader is about to open, a file of at least the size threshold
 * is asked for once; a proven copy answers as /proc/PID/fd/N, anything
 * else leaves the loader's own name. A copy the loader searched for keeps
 * the searched name (and its $ORIGIN); one opened by the name given to it
 * (a dlopen of a path) is opened through /proc/PID/fd/N (a name that a
 * debugger attached to the process opens too: /proc/self would be the
 * debugger's own), and once mapped is given back the name it was given, as
 * is a library found through such a copy's $ORIGIN: the loader keeps the
 * same names as without the module. Its $ORIGIN, below /proc/PID/fd, is
 * given back its file's directory in the searches it makes. */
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

/* The last copy's name answered for a name given as a path (given_name):
 * the loader names the object after the answer (answered_name) and opens
 * it before it asks again. The answer is "/proc/PID/fd/N" with as many
 * slashes after "/proc/" as make its directory at least as long as the
 * given name, so that the loader's copies of the answer, and of the names
 * it searches below that directory, have room for the names they stand
 * for (la_objopen writes them there). */
static char answered_name[4096];
static char given_name[4096];
/* The directory the loader takes for the $ORIGIN of an object named
 * given_name: its directory, after the working directory where the name
 * is relative (not NUL-terminated). */
static char given_directory[8192];
static size_t given_directory_length;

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

/* Feeds the file at path to see, a byte at a time (0 at its end), until
 * see returns nonzero; what it returned, or -1 where the file cannot be
 * opened. */
static int read_through(const char* path, int (*see)(void* state, char c), void* state) {
  int fd = (int)sys_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[1024];
  int seen = 0;
  for (long got; !seen && (got = sys_read(fd, buffer, sizeof buffer)) > 0;)
    for (long i = 0; i < got && !seen; ++i) seen = see(state, buffer[i]);
  if (!seen) seen = see(state, 0);
  sys_close(fd);
  return seen;
}

/* The value of the "Seccomp:" line: '0' for none. */
struct seccomp_line {
  size_t matched;  /* of "\nSeccomp:" */
  char value;
};

static int see_seccomp(void* state, char c) {
  static const char key[] = "\nSeccomp:";
  struct seccomp_line* line = state;
  if (c == 0) return 1;
  if (line->matched < sizeof key - 1) {
    line->matched = c == key[line->matched] ? line->matched + 1 : c == '\n';
    return 0;
  }
  if (c == ' ' || c == '\t') return 0;
  line->value = c;
  return 1;
}

/* Whether the kernel says that this thread runs under no seccomp filter
 * (nor strict mode). A filter may kill the process at a call the loader
 * never makes (socket, connect, fcntl): under one the module asks nothing.
 * Where /proc cannot tell, it counts as under one. */
static int free_of_seccomp(void) {
  struct seccomp_line line = {1, 0}; /* the file's start is a line's */
  return read_through("/proc/thread-self/status", see_seccomp, &line) == 1 && line.value == '0';
}

/* A line of /proc/self/maps as far as it is read: the range, the device
 * and the inode of the mapping. */
struct maps_line {
  unsigned field;
  uint64_t values[6]; /* start, end, (flags), (offset), major, minor */
  uint64_t inode;
  /* The copy looked for, and the first range found of it. */
  uint64_t major, minor, ino;
  uint64_t start, end;
};

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static int see_mapping(void* state, char c) {
  struct maps_line* line = state;
  if (c == '\n' || c == 0) {
    int found = line->field >= 6 && line->values[4] == line->major && line->values[5] == line->minor &&
                line->inode == line->ino;
    if (found) {
      line->start = line->values[0];
      line->end = line->values[1];
    }
    memset(line->values, 0, sizeof line->values);
    line->inode = 0;
    line->field = 0;
    return found || c == 0;
  }
  /* "start-end flags offset major:minor inode path": each field ends at
   * its own separator; the path, the last, is never read. */
  static const char ends[] = {'-', ' ', ' ', ' ', ':', ' ', ' '};
  if (line->field < sizeof ends && c == ends[line->field]) {
    ++line->field;
  } else if (line->field == 6 && c >= '0' && c <= '9') {
    line->inode = line->inode * 10 + (uint64_t)(c - '0');
  } else if (line->field < 6 && line->field != 2 && hex_digit(c) >= 0) {
    line->values[line->field] = line->values[line->field] * 16 + (uint64_t)hex_digit(c);
  }
  return 0;
}

static void append_hex(char* buffer, size_t* used, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value);
  while (count) buffer[(*used)++] = digits[--count];
  buffer[*used] = '\0';
}

/* Whether the process still maps the entry's copy (its object is loaded),
 * with the name of one of its mappings in /proc/self/map_files in range. */
static int copy_mapped(const struct entry* entry, char* range, size_t room) {
  struct maps_line line;
  memset(&line, 0, sizeof line);
  uint64_t dev = entry->copy_dev;
  line.major = ((dev >> 8) & 0xfff) | ((dev >> 32) & ~(uint64_t)0xfff);
  line.minor = (dev & 0xff) | ((dev >> 12) & ~(uint64_t)0xff);
  line.ino = entry->copy_ino;
  if (read_through("/proc/self/maps", see_mapping, &line) != 1 || line.end == 0) return 0;
  size_t used = 0;
  append(range, &used, room, "/proc/self/map_files/");
  append_hex(range, &used, line.start);
  range[used++] = '-';
  append_hex(range, &used, line.end);
  return 1;
}

/* Keeps copy (whose status is st) as the entry's copy, at a high number
 * and named for this process; whether /proc names it (it does not in a
 * /proc of another pid namespace). */
static int keep_copy(struct entry* entry, const char* path, int copy, const struct stat* st) {
  entry->copy_fd = move_high(copy);
  entry->copy_dev = st->st_dev;
  entry->copy_ino = st->st_ino;
  name_copy(entry);
  if (!names_copy(entry)) {
    complain(path, "/proc does not name the copy (a /proc of another pid namespace?)");
    sys_close(entry->copy_fd);
    entry->copy_fd = -1;
    return 0;
  }
  entry->copied = 1;
  return 1;
}

/* fill_entry's unfiltered, where free_of_seccomp has not been asked yet. */
#define SECCOMP_UNREAD (-1)

/* Asks the daemon for path's file (open as library_fd, the entry's file)
 * and records what came of it in entry; unfiltered is what free_of_seccomp said
 * for this request, or SECCOMP_UNREAD. Where the loader has an object of
 * an earlier copy of the file, only that copy will do. */
static void fill_entry(struct entry* entry, const char* path, int library_fd, int unfiltered) {
  if (daemon_gone) return;
  if (unfiltered == SECCOMP_UNREAD) unfiltered = free_of_seccomp();
  if (!unfiltered) {
    complain(path, "a seccomp filter is in force (or /proc cannot tell): the daemon is not asked");
    return;
  }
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
      !copy_is_proven(copy, (uint64_t)st.st_size, library_fd, entry->id.size, &reason)) {
    complain(path, reason);
    sys_close(copy);
    return;
  }
  if (entry->copied && (st.st_dev != entry->copy_dev || st.st_ino != entry->copy_ino)) {
    complain(path, "the daemon's copy is another than the one loaded");
    sys_close(copy);
    return;
  }
  keep_copy(entry, path, copy, &st);
}

/* For an entry whose copy's descriptor the program closed or took: the
 * loaded object is that copy's, and only a name that opens the same copy
 * lets the loader find it (it knows a file by its device and inode). Where
 * the copy is mapped no more (the object was unloaded), the file is asked
 * for as for the first time. Otherwise the copy is opened again through
 * the mapping (where the kernel lets this process follow map_files), or
 * asked of the daemon, which must give the same one. */
static void regain_copy(struct entry* entry, const char* path, int library_fd) {
  entry->copy_fd = -1;
  char range[96];
  if (!copy_mapped(entry, range, sizeof range)) {
    entry->copied = 0;
    fill_entry(entry, path, library_fd, SECCOMP_UNREAD);
    return;
  }
  const int unfiltered = free_of_seccomp();
  if (unfiltered) {
    /* The loader's lock, held here, keeps the mapping (a dlclose would
     * need it to unmap the object). */
    int copy = (int)sys_openat(AT_FDCWD, range, O_RDONLY | O_CLOEXEC);
    if (copy >= 0) {
      struct stat st;
      if (sys_fstatat(copy, "", &st, AT_EMPTY_PATH) == 0) {
        if (keep_copy(entry, path, copy, &st)) return;
      } else {
        sys_close(copy);
      }
    }
  }
  fill_entry(entry, path, library_fd, unfiltered);
}

/* Whether st is a library file worth asking the daemon for: at least the
 * threshold, and with a name (a memory file, which has none, is a copy
 * already: velmora_dlopen's, or one named in /proc by a program). */
static int worth_asking(const struct stat* st) {
  return S_ISREG(st->st_mode) && st->st_nlink > 0 && (uint64_t)st->st_size >= settings.min_size;
}

/* What the loader is to open for a name. */
enum choice {
  PLAIN,   /* the file itself */
  COPY,    /* the entry's copy */
  REFUSED, /* nothing: the file's object is a copy no name reaches now */
};

/* What the loader should open for path (with *chosen the entry of a copy).
 * Most names are below the threshold or not there at all: one stat tells,
 * before anything is opened. */
static enum choice copy_for(const char* path, const struct entry** chosen) {
  struct stat st;
  if (sys_fstatat(AT_FDCWD, path, &st, 0) != 0 || !worth_asking(&st)) return PLAIN;
  int fd = (int)sys_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PLAIN;
  enum choice choice = PLAIN;
  /* The file opened is the one asked about, whatever the path named before. */
  if (sys_fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && worth_asking(&st)) {
    struct file_id id = {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (uint64_t)st.st_size};
    struct entry* entry = table_find(&id);
    if (!entry && (entry = table_add(&id, path))) {
      fill_entry(entry, path, fd, SECCOMP_UNREAD);
    } else if (entry && entry->copied && (entry->copy_fd < 0 || !still_named(entry))) {
      /* The program closed the copy's descriptor or put a file of its own
       * there (the number is its own now, not closed here). */
      regain_copy(entry, path, fd);
    }
    /* A kept copy_fd was just checked (here, or by fill_entry). */
    if (entry && entry->copy_fd >= 0) {
      *chosen = entry;
      choice = COPY;
    } else if (entry && entry->copied) {
      complain(path, "the loaded object is a copy that no name reaches now: refused (a second instance otherwise)");
      choice = REFUSED;
    }
  }
  sys_close(fd);
  return choice;
}

/* The answer for entry's copy opened by the name given (see
 * answered_name), or NULL where it would be too long to open. */
static const char* answer_for(const struct entry* entry, const char* given) {
  answered_name[0] = '\0';
  size_t given_length = strlen(given);
  if (given_length >= sizeof given_name) return 0;
  /* The loader makes a relative name's $ORIGIN from the working directory
   * as it maps the object; the names found through it are absolute. */
  size_t used = 0;
  if (given[0] != '/') {
    long got = sys_getcwd(given_directory, sizeof given_directory);
    if (got < 2 || given_directory[0] != '/') return 0;
    used = (size_t)got - 1;
    if (given_directory[used - 1] != '/') given_directory[used++] = '/';
  }
  size_t given_directory_part = directory_length(given);
  if (used + given_directory_part > sizeof given_directory) return 0;
  memcpy(given_directory + used, given, given_directory_part);
  given_directory_length = used + given_directory_part;
  size_t room = given_length > given_directory_length ? given_length : given_directory_length;
  size_t directory = directory_length(entry->name);
  size_t pad = room > directory ? room - directory : 0;
  if (strlen(entry->name) + pad >= sizeof answered_name) return 0;
  used = 0;
  append(answered_name, &used, sizeof answered_name, proc);
  while (pad--) answered_name[used++] = '/';
  append(answered_name, &used, sizeof answered_name, entry->name + PROC_LENGTH);
  memcpy(given_name, given, given_length + 1);
  return answered_name;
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
  if (settings.off || !name) return (char*)name;
  const char* searched = map_origin(name, cookie);
  /* A bare name is not a file yet: the loader asks again with each
   * candidate path. */
  if (!has_slash(searched)) return (char*)searched;
  const struct entry* entry = 0;
  switch (copy_for(searched, &entry)) {
    case PLAIN:
      return (char*)searched;
    case REFUSED:
      return 0;
    case COPY:
      break;
  }
  /* A copy found by a search keeps the searched name; one opened by the
   * name given is named after the answer until la_objopen. */
  const char* answer = flag == LA_SER_ORIG ? answer_for(entry, searched) : 0;
  return (char*)(answer ? answer : entry->name);
}

/* An object the loader names below /proc is a copy opened by the name
 * given to it (a dlopen or DT_NEEDED of a path), or a library found through
 * such a copy's $ORIGIN and named as searched. Either one is given back
 * the name it has without the module (where the loader's copy of its name
 * has room for it, which the answer's slashes make), and its own $ORIGIN
 * searches, which the loader makes below the name it opened, are meant for
 * its file's directory. */
EXPORTED unsigned la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
  (void)lmid;
  char* name = map->l_name;
  if (!name || !starts_with(name, proc, PROC_LENGTH)) return 0;
  const char* real = 0; /* the name it has without the module, where known */
  const char* directory = 0;
  size_t directory_size = 0;
  if (answered_name[0] && strcmp(name, answered_name) == 0)
    real = given_name;
  else if (searched_name[0] && strcmp(name, searched_name) == 0)
    real = mapped_name;
  if (real == given_name) {
    directory = given_directory;
    directory_size = given_directory_length;
  } else if (real) {
    directory = real;
    directory_size = directory_length(real);
  } else {
    const struct entry* entry = table_find_name(name);
    if (entry) {
      directory = entry->directory;
      directory_size = entry->directory_length;
    }
  }
  if (!directory) return 0;
  struct origin* origin = table_add_origin(name, directory_length(name), directory, directory_size);
  if (origin) *cookie = (uintptr_t)origin;
  if (real && strlen(real) <= strlen(name)) memcpy(name, real, strlen(real) + 1);
  answered_name[0] = '\0';
  searched_name[0] = '\0';
  return 0; /* no symbol binding is audited */
}
