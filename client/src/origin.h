/* Whether a copy that names $ORIGIN in its DT_RUNPATH finds its needed
 * libraries as its file would. Loaded through /proc/<pid>/fd/N, the copy's
 * $ORIGIN stands for /proc/<pid>/fd, the file's for the file's directory:
 * the two agree when no needed library is found through an $ORIGIN entry
 * from either place (each one is then found in the same later directory,
 * or loaded already). */
#ifndef VELMORA_CLIENT_ORIGIN_H
#define VELMORA_CLIENT_ORIGIN_H

#include "proof.h"

/* 1 when the copy (read through io) resolves its needed libraries as the
 * file at path does; 0 with *reason set otherwise, and for whatever it
 * cannot tell: $ORIGIN in DT_RPATH (which the needed libraries' own
 * searches inherit) or in DT_NEEDED, an $ORIGIN entry with another dynamic
 * string token, LD_LIBRARY_PATH set, a secure-mode process, names too long
 * to read whole. */
int origin_resolves_alike(const struct proof_io* io, const struct proof_object* copy, const char* path,
                          const char** reason);

#endif
