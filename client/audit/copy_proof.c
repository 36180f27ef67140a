#include "copy_proof.h"

#include <elf.h>
#include <fcntl.h>

#include "system.h"

/* The seals that make a copy immutable: no byte, no size and no seal of it
 * can change once it is received. Only memory files take seals, and they
 * are regular files. */
#define COPY_SEALS (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)

int copy_is_proven(int copy_fd, int library_fd, uint64_t copy_size) {
  (void)library_fd;
  long seals = sys_fcntl(copy_fd, F_GET_SEALS, 0);
  if (seals < 0 || (seals & COPY_SEALS) != COPY_SEALS) return 0;
  Elf64_Ehdr header;
  if (copy_size < sizeof header || sys_pread(copy_fd, &header, sizeof header, 0) != (long)sizeof header) return 0;
  return memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_machine == EM_X86_64 && header.e_type == ET_DYN;
}
