/* Whether a copy that names $ORIGIN in its DT_RUNPATH finds its needed
 * libraries as its file would. Loaded through /proc/<pid>/fd/N, the copy's
 * $ORIGIN stands for /proc/<pid>/fd, the file's for the file's directory:
 * the two agree when, of the needed names the loader does not know
 * already (as an object's soname or name), none is found through an
 * $ORIGIN entry from the copy's place, and each one found through one from
 * the file's is loaded first, from there (through the caller's loader:
 * velmora_dlopen again), under a name by which the copy's needed name then
 * finds it (its soname, read from its file before it is loaded: one of
 * another soname or none is refused unloaded, and so runs no constructor
 * for a load that the refusal would undo). */
#ifndef VELMORA_CLIENT_ORIGIN_H
#define VELMORA_CLIENT_ORIGIN_H

#include "proof.h"

/* Loads the library at path (absolute) as a needed library of the copy;
 * its handle, or NULL. */
struct origin_loader {
  void* (*load)(void* ctx, const char* path);
  void* ctx;
};

/* The needed libraries loaded first; the caller dlcloses each once the
 * copy is loaded (which then holds them), or not. */
#define ORIGIN_MAX_HELD 8
struct origin_held {
  void* handles[ORIGIN_MAX_HELD];
  int count;
};

/* 1 when the copy (read through io) resolves its needed libraries as the
 * file at path does; 0 with *reason set otherwise, and for whatever it
 * cannot tell: $ORIGIN in DT_RPATH (which the needed libraries' own
 * searches inherit) or in DT_NEEDED, an $ORIGIN entry with another dynamic
 * string token, a library path of the loader's (LD_LIBRARY_PATH as the
 * process started, or ld.so --library-path), a secure-mode process, names too long
 * to read whole, glibc-hwcaps beside a needed library, a needed library
 * that does not load first or is not found by its name once loaded. */
int origin_resolves_alike(const struct proof_io* io, const struct proof_object* copy, const char* path,
                          const struct origin_loader* loader, struct origin_held* held, const char** reason);

#endif
