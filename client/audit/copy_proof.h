/* Whether a copy the daemon handed out may be mapped in place of its
 * library file. */
#ifndef VELMORA_AUDIT_COPY_PROOF_H
#define VELMORA_AUDIT_COPY_PROOF_H

#include <stdint.h>

#include "memory.h"

/* Whether copy_fd is a sealed memory file of copy_size bytes that is an
 * ELF object for this process and a copy of library_fd's library (of
 * library_size bytes; the client library's proofs, ../src/proof.h), and
 * one whose $ORIGIN the module can give back; *reason says why not. */
HIDDEN int copy_is_proven(int copy_fd, uint64_t copy_size, int library_fd, uint64_t library_size,
                          const char** reason);

#endif
