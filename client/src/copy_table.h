/* The process's table of loaded copies: from a library file's identity
 * (device and inode, by which the loader too knows a file it has loaded,
 * whatever its times say since) and the path it was asked for by, to the
 * copy loaded for it, its handle, its kept descriptor and the name the
 * loader knows it by. Nothing keeps the file's inode alive once its copy is
 * loaded (the copy maps its own file), so the inode may hold another file
 * since (the file removed and the inode given to a new one, or the file
 * rewritten in place): a file found by device and inode is the entry's
 * while its modification and change times are those recorded, or else
 * while its build ID (NT_GNU_BUILD_ID) is the one of the entry's copy. One mutex guards it; nothing waits
 * while holding it but dl_iterate_phdr, and no dlopen runs under it, so a
 * library's constructor may call velmora_dlopen. A forked child keeps the
 * table (and the descriptors it names). */
#ifndef VELMORA_CLIENT_COPY_TABLE_H
#define VELMORA_CLIENT_COPY_TABLE_H

#include <stdint.h>

#include "proof.h"

struct copy_key {
  uint64_t dev, ino;
  /* The file's times as they were seen (seconds, nanoseconds). */
  int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
};

/* The most bytes of a build ID the table keeps (as the proofs read). */
#define COPY_BUILD_ID_MAX PROOF_BUILD_ID_MAX

/* Reads the file's build ID into id and gives its size, or 0 where it has
 * none or it cannot be read. Called without the table's lock held. */
typedef unsigned (*copy_build_id_reader)(void* ctx, unsigned char id[COPY_BUILD_ID_MAX]);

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
 * key's file, which from then on is also the entry of path. Where key's
 * times are not the entry's, read_id (with ctx) is asked for the file's
 * build ID: the same as the entry's copy's, the entry is the file's (and
 * records key's times); another (or none), the inode holds another file
 * now, and the entry is no longer found by it. 1 when found. */
int copy_table_find(const char* path, const struct copy_key* key, copy_build_id_reader read_id, void* ctx,
                    struct copy_hit* hit);

/* Ends a lookup with what dlopen of its name gave: NULL says the entry's
 * object is gone (its descriptor goes at the next sweep); a handle is the
 * object the loader now knows that name for (after the entry's went, the
 * same copy loaded again through another descriptor), which the entry then
 * follows. */
void copy_table_done(const struct copy_hit* hit, void* handle);

/* Records a loaded copy, of the file key and its build ID (build_id_size
 * bytes, at most COPY_BUILD_ID_MAX), kept open as fd, the copy's file
 * copy_dev and copy_ino (its fstat, as the caller has it). loader_name is what the loader calls the object
 * (the name it was first loaded by), which is name unless the loader found
 * the object loaded already. Takes fd for good: on failure to record it,
 * it stays open, untracked, since the loader may know its name. */
void copy_table_add(const struct copy_key* key, const unsigned char* build_id, unsigned build_id_size,
                    const char* path, void* handle, int fd, uint64_t copy_dev, uint64_t copy_ino, const char* name,
                    const char* loader_name);

/* Closes the kept descriptor of every entry whose object is no longer
 * loaded (its last dlclose), when objects went since the last sweep. A
 * descriptor that no longer is the copy (the program put another file at
 * its number) is the program's now, and stays open. */
void copy_table_sweep(void);

#endif
