/* The proofs a copy passes before it is mapped, and the reading of its
 * dynamic section. Written to build freestanding: nothing here calls the C
 * library beyond memcmp, memcpy, memmove, memset and memchr (a module that links no
 * libc supplies its own), nothing allocates, and the deepest frame keeps
 * one 2 KiB buffer.
 *
 * All reading goes through a struct proof_io the caller supplies: pread
 * reads up to n bytes at offset into buf and returns how many it read (0
 * at the end of the file) or a negative value on failure; ctx is passed
 * back unchanged. The caller also obtains the file's size (fstat) and, for
 * a copy, its seals (F_GET_SEALS), and passes them in.
 *
 * Every function returns PROOF_OK (0) or PROOF_REFUSED and, on refusal,
 * sets *reason to a static text (never NULL then); a caller that cannot
 * read something whole refuses as well. Use:
 *
 *   struct proof_object copy, file;
 *   const char* reason;
 *   if (proof_seals(seals, &reason) != PROOF_OK ||
 *       proof_read(&copy_io, copy_size, &copy, &reason) != PROOF_OK ||
 *       proof_read(&file_io, file_size, &file, &reason) != PROOF_OK ||
 *       proof_same_soname(&copy_io, &copy, &file_io, &file, &reason) != PROOF_OK ||
 *       proof_same_build_id(&copy_io, &copy, &file_io, &file, &reason) != PROOF_OK ||
 *       proof_no_loader_entries(&copy, &reason) != PROOF_OK)
 *     refuse(reason);
 *   if (copy.uses_origin) ... decide with proof_each_string (DT_NEEDED,
 *                             DT_RUNPATH), or refuse
 */
#ifndef VELMORA_PROOF_H
#define VELMORA_PROOF_H

#ifdef __cplusplus
extern "C" {
#endif

enum { PROOF_OK = 0, PROOF_REFUSED = 1 };

struct proof_io {
  long (*pread)(void* ctx, void* buf, unsigned long n, long long offset);
  void* ctx;
};

/* No such string in the dynamic section. */
#define PROOF_NO_STRING (~0ULL)

/* What proof_read learnt of one ELF object. Offsets are the file's. */
struct proof_object {
  unsigned long long size;        /* the size the caller gave */
  unsigned long long dynamic_at;  /* PT_DYNAMIC's offset and its entries up to DT_NULL */
  unsigned long long dynamic_count;
  unsigned long long strtab_at;   /* DT_STRTAB's offset, and DT_STRSZ */
  unsigned long long strtab_size;
  unsigned long long soname;      /* DT_SONAME's offset in the string table, or PROOF_NO_STRING */
  unsigned long long runpath;     /* DT_RUNPATH's, or PROOF_NO_STRING */
  unsigned long long rpath;       /* DT_RPATH's, or PROOF_NO_STRING */
  unsigned needed_count;          /* DT_NEEDED entries */
  /* The NT_GNU_BUILD_ID note's descriptor (its offset and length), or
   * build_id_size 0 where the object has none. */
  unsigned long long build_id_at;
  unsigned long long build_id_size;
  /* DT_FILTER, DT_AUXILIARY, DT_AUDIT or DT_DEPAUDIT are present: the
   * loader would load further objects by names of the copy's own. */
  int loader_entries;
  /* $ORIGIN or ${ORIGIN} appears in DT_NEEDED (2), or only in DT_RUNPATH
   * or DT_RPATH (1), or nowhere (0). */
  int uses_origin;
};

/* Refused unless seals hold F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW and
 * F_SEAL_SEAL (the values of <fcntl.h>). */
int proof_seals(unsigned seals, const char** reason);

/* Checks the ELF header (magic, class, data, machine and type ET_DYN of
 * this process), the program headers (inside the file, each PT_LOAD and
 * the PT_DYNAMIC inside size), reads the dynamic section whole up to
 * DT_NULL and every string it names that the proofs need, each whole
 * within the string table, and finds the build ID among the PT_NOTE
 * segments' notes (each note whole within its segment and the file).
 * Fills *object. */
int proof_read(const struct proof_io* io, unsigned long long size, struct proof_object* object,
               const char** reason);

/* Refused when the two objects' DT_SONAME differ, or one has one and the
 * other none. */
int proof_same_soname(const struct proof_io* a_io, const struct proof_object* a, const struct proof_io* b_io,
                      const struct proof_object* b, const char** reason);

/* Refused unless both objects carry an NT_GNU_BUILD_ID note and the two
 * are equal: a copy keeps its library's, which two different builds do
 * not share. A library without one is refused too: nothing else that a
 * prepared copy keeps of its library tells two builds apart. */
int proof_same_build_id(const struct proof_io* copy_io, const struct proof_object* copy,
                        const struct proof_io* file_io, const struct proof_object* file, const char** reason);

/* The longest build ID that proof_read accepts (GNU ld's are 16 or 20
 * bytes). */
#define PROOF_BUILD_ID_MAX 64

/* Reads the object's build ID into id: its size, or 0 where it has none or
 * it cannot be read. */
unsigned proof_build_id(const struct proof_io* io, const struct proof_object* object,
                        unsigned char id[PROOF_BUILD_ID_MAX]);

/* proof_same_build_id against the library's build ID as proof_build_id read
 * it (size 0: the library has none), for a caller that keeps it anyway. */
int proof_build_id_is(const struct proof_io* copy_io, const struct proof_object* copy, const unsigned char* id,
                      unsigned size, const char** reason);

/* Refused when object->loader_entries is set. */
int proof_no_loader_entries(const struct proof_object* object, const char** reason);

/* Calls each(ctx, text, length) for every string of the dynamic entries
 * with tag (DT_NEEDED, DT_RUNPATH, ...), in their order, each read whole
 * into buffer (size bytes, NUL-terminated); a string longer than that is
 * refused. each returns 0 to go on, anything else to stop (that value is
 * returned). */
int proof_each_string(const struct proof_io* io, const struct proof_object* object, long long tag,
                      char* buffer, unsigned long size,
                      int (*each)(void* ctx, const char* text, unsigned long length), void* ctx,
                      const char** reason);

/* Whether text[0..length) holds $ORIGIN or ${ORIGIN}. */
int proof_names_origin(const char* text, unsigned long length);

#ifdef __cplusplus
}
#endif

#endif
