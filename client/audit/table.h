/* The process's table of the large library files the module has asked the
 * daemon about: each file is asked for once (again only where the program
 * took the copy's descriptor number), and keeps the answer, its copy's
 * descriptor and name, for the life of the process. The loader
 * calls the audit interface with its own lock held, so the table needs
 * none; a forked child inherits it with the descriptors it names. */
#ifndef VELMORA_AUDIT_TABLE_H
#define VELMORA_AUDIT_TABLE_H

#include <stdint.h>

#include "memory.h"

/* The identity the daemon keys on, with the size besides. */
struct file_id {
  uint64_t dev;
  uint64_t ino;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  uint64_t size;
};

struct entry {
  struct file_id id;
  int copy_fd;   /* -1: no copy kept for the file */
  /* Whether the loader was given a copy of the file, whose object the
   * file is from then on, and the copy's own identity, which its name must
   * still have. */
  int copied;
  uint64_t copy_dev;
  uint64_t copy_ino;
  char name[48]; /* "/proc/PID/fd/N" for a copy */
  /* The directory the file was first found in, which stands for its
   * copy's $ORIGIN where the loader keeps the name /proc/PID/fd/N (a name
   * given too long to pad): not NUL-terminated. */
  const char* directory;
  size_t directory_length;
};

/* The length of path's directory part (without its last slash, unless
 * that is the root). */
HIDDEN size_t directory_length(const char* path);

/* The entry for id, or NULL. */
HIDDEN struct entry* table_find(const struct file_id* id);
/* A new entry for id, found at path, that loads as without the module
 * (copy_fd -1), or NULL when the table is full. */
HIDDEN struct entry* table_add(const struct file_id* id, const char* path);
/* The entry whose copy has this name, or NULL. */
HIDDEN struct entry* table_find_name(const char* name);
/* Where an object's $ORIGIN, as the loader has it, really is: searches
 * that name `loader_directory` are meant for `directory`. (A copy opened
 * by its name has the origin /proc/PID/fd; a library found through such a
 * copy's origin keeps the name the loader searched for, below it.) */
struct origin {
  const char* loader_directory;
  size_t loader_length;
  const char* directory;
  size_t length;
};

/* Records an origin, both directories copied (or finds the same one
 * recorded); NULL when there is no room. */
HIDDEN struct origin* table_add_origin(const char* loader_directory, size_t loader_length, const char* directory,
                                       size_t length);
/* Whether value (an audit cookie's content) is one of the table's origins. */
HIDDEN const struct origin* table_origin_at(uintptr_t value);

#endif
