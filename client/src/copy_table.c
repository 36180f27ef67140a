/* The table of loaded copies; see copy_table.h. */
#include "copy_table.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct entry {
  struct copy_key key;
  void* handle;
  int fd;
  dev_t copy_dev; /* the copy's file, to know the descriptor for its own */
  ino_t copy_ino;
  int busy;  /* lookups between copy_table_find and copy_table_done */
  int gone;  /* a lookup found the object unloaded */
  int moved; /* the key's inode holds another file now: found by path only */
  unsigned build_id_size;
  unsigned char build_id[COPY_BUILD_ID_MAX]; /* the copy's, which is its file's */
  char name[48];
  char* loader_name; /* NULL: name */
  char* path;        /* the path first asked for; NULL when out of memory */
};

static struct {
  pthread_mutex_t lock;
  struct entry* entries;
  size_t count, capacity;
  unsigned long long unloads; /* dl_iterate_phdr's dlpi_subs at the last sweep */
} table = {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0, 0};

static pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;

static void before_fork(void) { pthread_mutex_lock(&table.lock); }
static void after_fork_in_parent(void) { pthread_mutex_unlock(&table.lock); }
/* The child has one thread: no lookup of another is under way in it. */
static void after_fork_in_child(void) {
  pthread_mutex_init(&table.lock, NULL);
  for (size_t i = 0; i < table.count; ++i) table.entries[i].busy = 0;
}
static void install_fork_handlers(void) { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

static void lock(void) {
  pthread_once(&fork_handlers, install_fork_handlers);
  pthread_mutex_lock(&table.lock);
}

static void unlock(void) { pthread_mutex_unlock(&table.lock); }

static int same_file(const struct copy_key* a, const struct copy_key* b) {
  return a->dev == b->dev && a->ino == b->ino;
}

static int same_times(const struct copy_key* a, const struct copy_key* b) {
  return a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec && a->ctime_sec == b->ctime_sec &&
         a->ctime_nsec == b->ctime_nsec;
}

/* The entry whose descriptor is fd (a busy one stays in the table). */
static struct entry* entry_of(int fd) {
  for (size_t i = 0; i < table.count; ++i)
    if (table.entries[i].fd == fd) return &table.entries[i];
  return NULL;
}

static struct entry* find_entry(const char* path, const struct copy_key* key) {
  for (size_t i = 0; i < table.count; ++i) {
    struct entry* entry = &table.entries[i];
    if (entry->gone) continue;
    if (key ? !entry->moved && same_file(&entry->key, key) : entry->path && strcmp(entry->path, path) == 0)
      return entry;
  }
  return NULL;
}

static void take(struct entry* entry, struct copy_hit* hit) {
  ++entry->busy;
  hit->handle = entry->handle;
  hit->fd = entry->fd;
  memcpy(hit->name, entry->name, sizeof hit->name);
  const char* loader_name = entry->loader_name ? entry->loader_name : entry->name;
  hit->loader_name[0] = '\0';
  if (strlen(loader_name) < sizeof hit->loader_name) strcpy(hit->loader_name, loader_name);
  hit->copy_dev = (uint64_t)entry->copy_dev;
  hit->copy_ino = (uint64_t)entry->copy_ino;
}

/* Sets what the loader calls the entry's object. */
static void set_loader_name(struct entry* entry, const char* loader_name) {
  const char* now = entry->loader_name ? entry->loader_name : entry->name;
  if (loader_name && strcmp(loader_name, now) == 0) return;
  free(entry->loader_name);
  entry->loader_name = loader_name && strcmp(loader_name, entry->name) != 0 ? strdup(loader_name) : NULL;
}

int copy_table_find(const char* path, const struct copy_key* key, copy_build_id_reader read_id, void* ctx,
                    struct copy_hit* hit) {
  int found = 0;
  lock();
  for (struct entry* entry; !found && (entry = find_entry(path, key)) != NULL;) {
    take(entry, hit);
    if (key && !same_times(&entry->key, key)) {
      /* Touched, or another file: its build ID tells, read unlocked (the
       * entry stays, busy, under its descriptor). */
      unsigned char id[COPY_BUILD_ID_MAX], file_id[COPY_BUILD_ID_MAX];
      const unsigned size = entry->build_id_size;
      memcpy(id, entry->build_id, size);
      unlock();
      const unsigned file_size = read_id ? read_id(ctx, file_id) : 0;
      const int same = size != 0 && file_size == size && memcmp(file_id, id, size) == 0;
      lock();
      if ((entry = entry_of(hit->fd)) == NULL) break;
      if (!same) {
        --entry->busy;
        entry->moved = 1;
        continue;
      }
      entry->key = *key;
    }
    if (key && !entry->path) entry->path = strdup(path);
    found = 1;
  }
  unlock();
  return found;
}

void copy_table_done(const struct copy_hit* hit, void* handle) {
  /* Whatever object the loader gave for the entry's name, it knows the
   * name for that object now: the entry follows it, by the name it goes
   * under (a handle equal to the entry's may be a new object at the old
   * one's address). */
  struct link_map* map = NULL;
  if (handle && (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)) map = NULL;
  lock();
  for (size_t i = 0; i < table.count; ++i) {
    struct entry* entry = &table.entries[i];
    if (entry->fd != hit->fd) continue;
    --entry->busy;
    if (!handle) {
      entry->gone = 1;
    } else {
      entry->handle = handle;
      entry->gone = 0;
      if (map) set_loader_name(entry, map->l_name);
    }
    break;
  }
  unlock();
}

void copy_table_add(const struct copy_key* key, const unsigned char* build_id, unsigned build_id_size,
                    const char* path, void* handle, int fd, uint64_t copy_dev, uint64_t copy_ino, const char* name,
                    const char* loader_name) {
  lock();
  if (table.count == table.capacity) {
    size_t capacity = table.capacity ? table.capacity * 2 : 8;
    struct entry* grown = realloc(table.entries, capacity * sizeof *grown);
    if (!grown) {
      unlock();
      return;
    }
    table.entries = grown;
    table.capacity = capacity;
  }
  struct entry* entry = &table.entries[table.count++];
  memset(entry, 0, sizeof *entry);
  entry->key = *key;
  if (build_id_size <= sizeof entry->build_id) {
    memcpy(entry->build_id, build_id, build_id_size);
    entry->build_id_size = build_id_size;
  }
  entry->handle = handle;
  entry->fd = fd;
  entry->copy_dev = (dev_t)copy_dev;
  entry->copy_ino = (ino_t)copy_ino;
  memcpy(entry->name, name, sizeof entry->name);
  entry->name[sizeof entry->name - 1] = '\0';
  entry->path = path ? strdup(path) : NULL;
  set_loader_name(entry, loader_name);
  unlock();
}

static int count_unloads(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  *(unsigned long long*)data = info->dlpi_subs;
  return 1;
}

/* Marks the entries whose object the loader still lists under its name. */
static int mark_loaded(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  char* loaded = data;
  if (!info->dlpi_name) return 0;
  for (size_t i = 0; i < table.count; ++i) {
    const struct entry* entry = &table.entries[i];
    if (strcmp(info->dlpi_name, entry->loader_name ? entry->loader_name : entry->name) == 0) loaded[i] = 1;
  }
  return 0;
}

void copy_table_sweep(void) {
  unsigned long long unloads = 0;
  dl_iterate_phdr(count_unloads, &unloads);
  lock();
  int gone = 0;
  for (size_t i = 0; i < table.count; ++i) gone |= table.entries[i].gone;
  if (table.count == 0 || (unloads == table.unloads && !gone)) {
    unlock();
    return;
  }
  table.unloads = unloads;
  /* A mark per entry, on the stack while the table is small. */
  char marks[256];
  char* loaded = table.count <= sizeof marks ? marks : calloc(table.count, 1);
  if (!loaded) {
    unlock();
    return;
  }
  memset(loaded, 0, table.count);
  dl_iterate_phdr(mark_loaded, loaded);
  for (size_t i = table.count; i-- > 0;) {
    struct entry* entry = &table.entries[i];
    /* The object went (or a lookup saw it go): no name the loader knows
     * names the descriptor any more. */
    if (entry->busy || loaded[i]) continue;
    struct stat st;
    if (fstat(entry->fd, &st) == 0 && st.st_dev == entry->copy_dev && st.st_ino == entry->copy_ino) close(entry->fd);
    free(entry->loader_name);
    free(entry->path);
    *entry = table.entries[--table.count];
    loaded[i] = loaded[table.count];
  }
  if (loaded != marks) free(loaded);
  unlock();
}
