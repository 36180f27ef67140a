/* The process's table of loaded copies: from a library file's identity
 * (device and inode, by which the loader too knows a file it has loaded,
 * whatever its times say since) and the path it was asked for by, to the copy loaded for it, its handle, its kept descriptor
 * and the name the loader knows it by. One mutex guards it; nothing waits
 * while holding it but dl_iterate_phdr, and no dlopen runs under it, so a
 * library's constructor may call velmora_dlopen. A forked child keeps the
 * table (and the descriptors it names). */
#ifndef VELMORA_CLIENT_COPY_TABLE_H
#define VELMORA_CLIENT_COPY_TABLE_H

#include <stdint.h>

struct copy_key {
  uint64_t dev, ino;
};

/* An entry found by a lookup. Its descriptor stays open, whatever happens
 * to the object, until copy_table_done is called with it. */
struct copy_hit {
  void* handle;
  int fd;
  char name[48];
  char loader_name[48]; /* what the loader called the object ("" if longer) */
  uint64_t copy_dev, copy_ino; /* the copy's file, which fd was when it was kept */
};

/* Finds the entry first asked for by path, or (key not NULL) the entry of
 * key, which from then on is also the entry of path. 1 when found. */
int copy_table_find(const char* path, const struct copy_key* key, struct copy_hit* hit);

/* Ends a lookup with what dlopen of its name gave: NULL says the entry's
 * object is gone (its descriptor goes at the next sweep); a handle is the
 * object the loader now knows that name for (after the entry's went, the
 * same copy loaded again through another descriptor), which the entry then
 * follows. */
void copy_table_done(const struct copy_hit* hit, void* handle);

/* Records a loaded copy. loader_name is what the loader calls the object
 * (the name it was first loaded by), which is name unless the loader found
 * the object loaded already. Takes fd for good: on failure to record it,
 * it stays open, untracked, since the loader may know its name. */
void copy_table_add(const struct copy_key* key, const char* path, void* handle, int fd, const char* name,
                    const char* loader_name);

/* Closes the kept descriptor of every entry whose object is no longer
 * loaded (its last dlclose), when objects went since the last sweep. A
 * descriptor that no longer is the copy (the program put another file at
 * its number) is the program's now, and stays open. */
void copy_table_sweep(void);

#endif
