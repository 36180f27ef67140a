#include "table.h"

/* More large libraries than any program maps; a file past them loads as
 * without the module. */
#define MAX_ENTRIES 128
/* Room for the directories of those files and of their origins (a copy
 * opened by path has an origin as long as its path, see audit.c): zero
 * pages until used. */
#define DIRECTORY_ROOM 65536

static struct entry entries[MAX_ENTRIES];
static struct origin origins[MAX_ENTRIES];
static unsigned origin_count;
static unsigned entry_count;
static char directories[DIRECTORY_ROOM];
static size_t directories_used;

static int same_id(const struct file_id* a, const struct file_id* b) {
  return a->dev == b->dev && a->ino == b->ino && a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec &&
         a->size == b->size;
}

struct entry* table_find(const struct file_id* id) {
  for (unsigned i = 0; i < entry_count; ++i)
    if (same_id(&entries[i].id, id)) return &entries[i];
  return 0;
}

size_t directory_length(const char* path) {
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] != '/') --length;
  return length > 1 ? length - 1 : length; /* the slash, unless it is the root */
}

/* A copy of text's first length bytes, or NULL when there is no room. */
static const char* keep(const char* text, size_t length) {
  if (length > DIRECTORY_ROOM - directories_used) return 0;
  char* kept = directories + directories_used;
  memcpy(kept, text, length);
  directories_used += length;
  return kept;
}

struct entry* table_add(const struct file_id* id, const char* path) {
  if (entry_count == MAX_ENTRIES) return 0;
  struct entry* entry = &entries[entry_count];
  memset(entry, 0, sizeof *entry);
  entry->id = *id;
  entry->copy_fd = -1;
  entry->directory_length = directory_length(path);
  if (!(entry->directory = keep(path, entry->directory_length))) return 0;
  ++entry_count;
  return entry;
}

struct entry* table_find_name(const char* name) {
  for (unsigned i = 0; i < entry_count; ++i)
    if (entries[i].copy_fd >= 0 && strcmp(entries[i].name, name) == 0) return &entries[i];
  return 0;
}

static int same_text(const char* a, size_t a_length, const char* b, size_t b_length) {
  return a_length == b_length && memcmp(a, b, a_length) == 0;
}

struct origin* table_add_origin(const char* loader_directory, size_t loader_length, const char* directory,
                                size_t length) {
  /* A library loaded again after it was unloaded has the same origin: it
   * takes no more room. */
  for (unsigned i = 0; i < origin_count; ++i)
    if (same_text(origins[i].loader_directory, origins[i].loader_length, loader_directory, loader_length) &&
        same_text(origins[i].directory, origins[i].length, directory, length))
      return &origins[i];
  if (origin_count == MAX_ENTRIES) return 0;
  struct origin* origin = &origins[origin_count];
  origin->loader_length = loader_length;
  origin->length = length;
  if (!(origin->loader_directory = keep(loader_directory, loader_length))) return 0;
  /* An entry's directory is kept already. */
  uintptr_t at = (uintptr_t)directory, kept = (uintptr_t)directories;
  if (at >= kept && at < kept + directories_used)
    origin->directory = directory;
  else if (!(origin->directory = keep(directory, length)))
    return 0;
  ++origin_count;
  return origin;
}

const struct origin* table_origin_at(uintptr_t value) {
  uintptr_t first = (uintptr_t)&origins[0];
  if (value < first || value >= (uintptr_t)&origins[origin_count]) return 0;
  if ((value - first) % sizeof(struct origin) != 0) return 0;
  return (const struct origin*)value;
}
