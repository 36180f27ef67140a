#include "copy_proof.h"

#include <elf.h>
#include <fcntl.h>

#include "../src/proof.h"
#include "system.h"

static long read_at(void* ctx, void* buffer, unsigned long size, long long offset) {
  return sys_pread(*(const int*)ctx, buffer, size, offset);
}

static int names_origin(void* ctx, const char* text, unsigned long length) {
  (void)ctx;
  return proof_names_origin(text, length);
}

/* The copy's $ORIGIN is given back its file's directory in the copy's own
 * searches (DT_NEEDED, DT_RUNPATH), but a DT_RPATH is searched for the
 * copy's dependencies' dependencies too, where the searching object is
 * another: a copy whose DT_RPATH (in force without a DT_RUNPATH) names
 * $ORIGIN is refused. */
static int origin_only_where_mapped(const struct proof_io* io, const struct proof_object* copy, const char** reason) {
  if (!copy->uses_origin || copy->rpath == PROOF_NO_STRING || copy->runpath != PROOF_NO_STRING) return PROOF_OK;
  char buffer[1024];
  int found = proof_each_string(io, copy, DT_RPATH, buffer, sizeof buffer, names_origin, 0, reason);
  if (found == PROOF_OK) return PROOF_OK;
  if (found == 1) *reason = "the copy's DT_RPATH names $ORIGIN";
  return PROOF_REFUSED;
}

int copy_is_proven(int copy_fd, uint64_t copy_size, int library_fd, uint64_t library_size, const char** reason) {
  long seals = sys_fcntl(copy_fd, F_GET_SEALS, 0);
  const struct proof_io copy_io = {read_at, &copy_fd};
  const struct proof_io file_io = {read_at, &library_fd};
  struct proof_object copy, file;
  return proof_seals(seals < 0 ? 0 : (unsigned)seals, reason) == PROOF_OK &&
         proof_read(&copy_io, copy_size, &copy, reason) == PROOF_OK &&
         proof_read(&file_io, library_size, &file, reason) == PROOF_OK &&
         proof_same_soname(&copy_io, &copy, &file_io, &file, reason) == PROOF_OK &&
         proof_same_build_id(&copy_io, &copy, &file_io, &file, reason) == PROOF_OK &&
         proof_no_loader_entries(&copy, reason) == PROOF_OK && origin_only_where_mapped(&copy_io, &copy, reason) == PROOF_OK;
}
