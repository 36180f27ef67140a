/* The copy's proofs; see proof.h. Only memcmp, memcpy and memchr from the
 * C library, all reading through the caller's pread. */
#include "proof.h"

#include <elf.h>
#include <string.h>

#if __SIZEOF_POINTER__ == 8
#define PROOF_CLASS ELFCLASS64
typedef Elf64_Ehdr Header;
typedef Elf64_Phdr Segment;
typedef Elf64_Dyn Entry;
#else
#define PROOF_CLASS ELFCLASS32
typedef Elf32_Ehdr Header;
typedef Elf32_Phdr Segment;
typedef Elf32_Dyn Entry;
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define PROOF_DATA ELFDATA2LSB
#else
#define PROOF_DATA ELFDATA2MSB
#endif

/* This object's own ELF header, which the linker puts at the start of its
 * first segment: a copy must be built for the machine that this process
 * runs, whichever that is. */
extern const Header __ehdr_start __attribute__((visibility("hidden")));

/* <fcntl.h>'s seals, which a freestanding build does not include. */
enum { SEAL_SEAL = 0x1, SEAL_SHRINK = 0x2, SEAL_GROW = 0x4, SEAL_WRITE = 0x8 };

/* What one read takes: the program headers, the dynamic section and the
 * strings each pass through a buffer of this size. */
#define READ_SIZE 2048

typedef unsigned long long u64;

static int refuse(const char** reason, const char* text) {
  *reason = text;
  return PROOF_REFUSED;
}

/* Reads exactly n bytes at offset, or fails. */
static int read_exact(const struct proof_io* io, void* buf, unsigned long n, u64 offset) {
  char* at = buf;
  while (n > 0) {
    if (offset > (u64)0x7fffffffffffffffLL) return -1;
    long got = io->pread(io->ctx, at, n, (long long)offset);
    if (got <= 0) return -1;
    at += got;
    n -= (unsigned long)got;
    offset += (u64)got;
  }
  return 0;
}

/* Whether [offset, offset + length) lies within size. */
static int inside(u64 offset, u64 length, u64 size) { return offset <= size && length <= size - offset; }

int proof_seals(unsigned seals, const char** reason) {
  const unsigned all = SEAL_SEAL | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE;
  if ((seals & all) != all) return refuse(reason, "the copy is not sealed against writing, shrinking, growing and sealing");
  return PROOF_OK;
}

int proof_names_origin(const char* text, unsigned long length) {
  static const char forms[2][10] = {"$ORIGIN", "${ORIGIN}"};
  static const unsigned long sizes[2] = {7, 9};
  for (unsigned long i = 0; i < length; ++i) {
    if (text[i] != '$') continue;
    for (int f = 0; f < 2; ++f)
      if (length - i >= sizes[f] && memcmp(text + i, forms[f], sizes[f]) == 0) return 1;
  }
  return 0;
}

/* Walks the string at offset of the string table to its NUL, which must lie
 * within the table, and tells whether it names $ORIGIN. The pieces overlap
 * by a form's length less one, so a form split between two is still seen. */
static int scan_string(const struct proof_io* io, const struct proof_object* object, u64 offset, int* origin,
                       const char** reason) {
  char piece[READ_SIZE];
  const unsigned long overlap = sizeof "${ORIGIN}" - 2;
  unsigned long kept = 0;
  if (offset >= object->strtab_size) return refuse(reason, "a dynamic string lies outside the string table");
  u64 left = object->strtab_size - offset;
  u64 at = object->strtab_at + offset;
  *origin = 0;
  while (left > 0) {
    unsigned long want = sizeof piece - kept;
    if (want > left) want = (unsigned long)left;
    if (read_exact(io, piece + kept, want, at) != 0) return refuse(reason, "a dynamic string cannot be read");
    const char* nul = memchr(piece + kept, '\0', want);
    unsigned long length = nul ? (unsigned long)(nul - piece) : kept + want;
    if (proof_names_origin(piece, length)) *origin = 1;
    if (nul) return PROOF_OK;
    at += want;
    left -= want;
    kept = length < overlap ? length : overlap;
    memmove(piece, piece + length - kept, kept);
  }
  return refuse(reason, "a dynamic string does not end within the string table");
}

/* Calls each(ctx, entry) for the dynamic entries before DT_NULL, read in
 * pieces; stops at the first non-zero return, which it returns. */
static int each_entry(const struct proof_io* io, u64 at, u64 count, int (*each)(void*, const Entry*), void* ctx) {
  Entry entries[16];
  for (u64 done = 0; done < count;) {
    u64 want = count - done;
    if (want > sizeof entries / sizeof entries[0]) want = sizeof entries / sizeof entries[0];
    if (read_exact(io, entries, (unsigned long)(want * sizeof(Entry)), at + done * sizeof(Entry)) != 0) return -1;
    for (u64 i = 0; i < want; ++i) {
      int rc = each(ctx, &entries[i]);
      if (rc != 0) return rc;
    }
    done += want;
  }
  return 0;
}

struct dynamic_scan {
  struct proof_object* object;
  u64 strtab_address;
  int has_strtab;
  int ended;
};

static int note_entry(void* ctx, const Entry* entry) {
  struct dynamic_scan* scan = ctx;
  struct proof_object* object = scan->object;
  switch (entry->d_tag) {
    case DT_NULL: scan->ended = 1; return 1;
    case DT_STRTAB: scan->strtab_address = entry->d_un.d_ptr; scan->has_strtab = 1; break;
    case DT_STRSZ: object->strtab_size = entry->d_un.d_val; break;
    case DT_SONAME: object->soname = entry->d_un.d_val; break;
    case DT_RUNPATH: object->runpath = entry->d_un.d_val; break;
    case DT_RPATH: object->rpath = entry->d_un.d_val; break;
    case DT_NEEDED: ++object->needed_count; break;
    case DT_FILTER:
    case DT_AUXILIARY:
    case DT_AUDIT:
    case DT_DEPAUDIT: object->loader_entries = 1; break;
    default: break;
  }
  ++object->dynamic_count;
  return 0;
}

struct needed_scan {
  const struct proof_io* io;
  const struct proof_object* object;
  const char** reason;
  int origin;
};

static int scan_needed(void* ctx, const Entry* entry) {
  struct needed_scan* scan = ctx;
  if (entry->d_tag != DT_NEEDED) return 0;
  int origin = 0;
  if (scan_string(scan->io, scan->object, entry->d_un.d_val, &origin, scan->reason) != PROOF_OK) return 2;
  if (origin) scan->origin = 1;
  return 0;
}

/* Calls each(ctx, segment) for every program header. */
static int each_segment(const struct proof_io* io, const Header* header,
                        int (*each)(void*, const Segment*), void* ctx) {
  Segment segments[READ_SIZE / sizeof(Segment)];
  const unsigned count = header->e_phnum;
  for (unsigned done = 0; done < count;) {
    unsigned want = count - done;
    if (want > sizeof segments / sizeof segments[0]) want = sizeof segments / sizeof segments[0];
    if (read_exact(io, segments, want * sizeof(Segment), header->e_phoff + (u64)done * sizeof(Segment)) != 0)
      return -1;
    for (unsigned i = 0; i < want; ++i) {
      int rc = each(ctx, &segments[i]);
      if (rc != 0) return rc;
    }
    done += want;
  }
  return 0;
}

struct segment_scan {
  const struct proof_io* io;
  struct proof_object* object;
  u64 dynamic_size;
  int dynamics;
  int loads;
  const char* fault;
  u64 strtab_address; /* the second pass: placing the string table */
  int strtab_placed;
};

/* Looks for the NT_GNU_BUILD_ID note ("GNU") in a PT_NOTE segment; notes
 * are aligned as the segment is (4 or 8 bytes). A note that does not fit
 * its segment is a fault. */
static int find_build_id(struct segment_scan* scan, const Segment* segment) {
  const u64 align = segment->p_align == 8 ? 8 : 4;
  const u64 end = segment->p_offset + segment->p_filesz;
  u64 at = segment->p_offset;
  while (end - at >= 12) {
    struct {
      unsigned namesz, descsz, type;
      char name[4];
    } note;
    if (read_exact(scan->io, &note, 12, at) != 0) {
      scan->fault = "the copy's notes cannot be read";
      return 1;
    }
    const u64 name_room = ((u64)note.namesz + align - 1) / align * align;
    const u64 desc_room = ((u64)note.descsz + align - 1) / align * align;
    if (name_room > end - at - 12 || desc_room > end - at - 12 - name_room) {
      scan->fault = "a note lies beyond its segment";
      return 1;
    }
    if (note.type == NT_GNU_BUILD_ID && note.namesz == 4) {
      if (read_exact(scan->io, note.name, 4, at + 12) != 0) {
        scan->fault = "the copy's notes cannot be read";
        return 1;
      }
      if (memcmp(note.name, "GNU", 4) == 0) {
        if (note.descsz == 0 || note.descsz > PROOF_BUILD_ID_MAX) {
          scan->fault = "the build ID is empty or too long";
          return 1;
        }
        scan->object->build_id_at = at + 12 + name_room;
        scan->object->build_id_size = note.descsz;
        return 0;
      }
    }
    at += 12 + name_room + desc_room;
  }
  return 0;
}

static int check_segment(void* ctx, const Segment* segment) {
  struct segment_scan* scan = ctx;
  if (segment->p_type == PT_LOAD) {
    ++scan->loads;
    if (!inside(segment->p_offset, segment->p_filesz, scan->object->size) || segment->p_filesz > segment->p_memsz) {
      scan->fault = "a loadable segment lies beyond the copy's end";
      return 1;
    }
  } else if (segment->p_type == PT_NOTE) {
    if (!inside(segment->p_offset, segment->p_filesz, scan->object->size)) {
      scan->fault = "a note segment lies beyond the copy's end";
      return 1;
    }
    if (scan->object->build_id_size == 0 && find_build_id(scan, segment) != 0) return 1;
  } else if (segment->p_type == PT_DYNAMIC) {
    ++scan->dynamics;
    if (!inside(segment->p_offset, segment->p_filesz, scan->object->size)) {
      scan->fault = "the dynamic section lies beyond the copy's end";
      return 1;
    }
    scan->object->dynamic_at = segment->p_offset;
    scan->dynamic_size = segment->p_filesz;
  }
  return 0;
}

static int place_strtab(void* ctx, const Segment* segment) {
  struct segment_scan* scan = ctx;
  if (segment->p_type != PT_LOAD) return 0;
  const u64 address = scan->strtab_address;
  if (address < segment->p_vaddr || address - segment->p_vaddr >= segment->p_filesz) return 0;
  const u64 within = address - segment->p_vaddr;
  if (scan->object->strtab_size > segment->p_filesz - within) return 0;
  scan->object->strtab_at = segment->p_offset + within;
  scan->strtab_placed = 1;
  return 1;
}

int proof_read(const struct proof_io* io, unsigned long long size, struct proof_object* object,
               const char** reason) {
  memset(object, 0, sizeof *object);
  object->size = size;
  object->soname = object->runpath = object->rpath = PROOF_NO_STRING;
  Header header;
  if (size < sizeof header || read_exact(io, &header, sizeof header, 0) != 0)
    return refuse(reason, "the copy is shorter than an ELF header");
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return refuse(reason, "the copy is not an ELF file");
  if (header.e_ident[EI_CLASS] != PROOF_CLASS || header.e_ident[EI_DATA] != PROOF_DATA ||
      header.e_machine != __ehdr_start.e_machine)
    return refuse(reason, "the copy is built for another class, byte order or machine");
  if (header.e_type != ET_DYN) return refuse(reason, "the copy is not a shared object");
  if (header.e_phentsize != sizeof(Segment) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
      !inside(header.e_phoff, (u64)header.e_phnum * sizeof(Segment), size))
    return refuse(reason, "the copy's program headers lie beyond its end");

  struct segment_scan segments = {io, object, 0, 0, 0, NULL, 0, 0};
  int rc = each_segment(io, &header, check_segment, &segments);
  if (rc < 0) return refuse(reason, "the copy's program headers cannot be read");
  if (segments.fault) return refuse(reason, segments.fault);
  if (segments.loads == 0 || segments.dynamics != 1)
    return refuse(reason, "the copy has no loadable segment or not one dynamic section");

  struct dynamic_scan dynamic = {object, 0, 0, 0};
  rc = each_entry(io, object->dynamic_at, segments.dynamic_size / sizeof(Entry), note_entry, &dynamic);
  if (rc < 0) return refuse(reason, "the copy's dynamic section cannot be read");
  if (!dynamic.ended) return refuse(reason, "the copy's dynamic section has no end");

  const int has_strings = object->needed_count > 0 || object->soname != PROOF_NO_STRING ||
                          object->runpath != PROOF_NO_STRING || object->rpath != PROOF_NO_STRING;
  if (!has_strings) return PROOF_OK;
  if (!dynamic.has_strtab) return refuse(reason, "the copy names strings but has no string table");
  segments.strtab_address = dynamic.strtab_address;
  if (each_segment(io, &header, place_strtab, &segments) < 0 || !segments.strtab_placed)
    return refuse(reason, "the copy's string table lies outside its loadable segments");

  int origin = 0;
  if (object->soname != PROOF_NO_STRING && scan_string(io, object, object->soname, &origin, reason) != PROOF_OK)
    return PROOF_REFUSED;
  const u64 paths[2] = {object->runpath, object->rpath};
  for (int i = 0; i < 2; ++i) {
    if (paths[i] == PROOF_NO_STRING) continue;
    if (scan_string(io, object, paths[i], &origin, reason) != PROOF_OK) return PROOF_REFUSED;
    if (origin) object->uses_origin = 1;
  }
  struct needed_scan needed = {io, object, reason, 0};
  rc = each_entry(io, object->dynamic_at, object->dynamic_count, scan_needed, &needed);
  if (rc == 2) return PROOF_REFUSED;
  if (rc < 0) return refuse(reason, "the copy's dynamic section cannot be read");
  if (needed.origin) object->uses_origin = 2;
  return PROOF_OK;
}

int proof_same_soname(const struct proof_io* a_io, const struct proof_object* a, const struct proof_io* b_io,
                      const struct proof_object* b, const char** reason) {
  static const char* const differ = "the copy's DT_SONAME is not the library's";
  if (a->soname == PROOF_NO_STRING || b->soname == PROOF_NO_STRING)
    return a->soname == b->soname ? PROOF_OK : refuse(reason, differ);
  /* Both end within their tables (proof_read saw to that). */
  char left[READ_SIZE / 2], right[READ_SIZE / 2];
  u64 at_a = a->strtab_at + a->soname, at_b = b->strtab_at + b->soname;
  u64 room_a = a->strtab_size - a->soname, room_b = b->strtab_size - b->soname;
  for (;;) {
    u64 want = sizeof left;
    if (want > room_a) want = room_a;
    if (want > room_b) want = room_b;
    if (want == 0) return refuse(reason, differ);
    if (read_exact(a_io, left, (unsigned long)want, at_a) != 0 || read_exact(b_io, right, (unsigned long)want, at_b) != 0)
      return refuse(reason, "a DT_SONAME cannot be read");
    const char* nul = memchr(left, '\0', (unsigned long)want);
    const unsigned long compared = nul ? (unsigned long)(nul - left) + 1 : (unsigned long)want;
    if (memcmp(left, right, compared) != 0) return refuse(reason, differ);
    if (nul) return PROOF_OK;
    at_a += want, at_b += want, room_a -= want, room_b -= want;
  }
}

unsigned proof_build_id(const struct proof_io* io, const struct proof_object* object,
                        unsigned char id[PROOF_BUILD_ID_MAX]) {
  const unsigned size = (unsigned)object->build_id_size;
  if (size == 0 || size > PROOF_BUILD_ID_MAX || read_exact(io, id, size, object->build_id_at) != 0) return 0;
  return size;
}

int proof_build_id_is(const struct proof_io* copy_io, const struct proof_object* copy, const unsigned char* id,
                      unsigned size, const char** reason) {
  if (size == 0) return refuse(reason, "the library has no build ID (NT_GNU_BUILD_ID) to prove its copy by");
  if (copy->build_id_size != size) return refuse(reason, "the copy's build ID is not the library's");
  unsigned char copy_id[PROOF_BUILD_ID_MAX];
  if (read_exact(copy_io, copy_id, size, copy->build_id_at) != 0) return refuse(reason, "a build ID cannot be read");
  if (memcmp(copy_id, id, size) != 0) return refuse(reason, "the copy's build ID is not the library's");
  return PROOF_OK;
}

int proof_same_build_id(const struct proof_io* copy_io, const struct proof_object* copy,
                        const struct proof_io* file_io, const struct proof_object* file, const char** reason) {
  /* The library's is read only where the copy's could match it. */
  unsigned char id[PROOF_BUILD_ID_MAX];
  const unsigned size = (unsigned)file->build_id_size;
  if (size != 0 && copy->build_id_size == size && proof_build_id(file_io, file, id) != size)
    return refuse(reason, "a build ID cannot be read");
  return proof_build_id_is(copy_io, copy, id, size, reason);
}

int proof_no_loader_entries(const struct proof_object* object, const char** reason) {
  if (object->loader_entries)
    return refuse(reason, "the copy names filters or audit modules (DT_FILTER, DT_AUXILIARY, DT_AUDIT, DT_DEPAUDIT)");
  return PROOF_OK;
}

struct string_walk {
  const struct proof_io* io;
  const struct proof_object* object;
  long long tag;
  char* buffer;
  unsigned long size;
  int (*each)(void*, const char*, unsigned long);
  void* ctx;
  const char** reason;
  int refused;
};

static int walk_string(void* ctx, const Entry* entry) {
  struct string_walk* walk = ctx;
  if ((long long)entry->d_tag != walk->tag) return 0;
  const struct proof_object* object = walk->object;
  const u64 offset = entry->d_un.d_val;
  if (offset >= object->strtab_size || walk->size == 0) {
    walk->refused = 1;
    return refuse(walk->reason, "a dynamic string lies outside the string table");
  }
  u64 want = object->strtab_size - offset;
  if (want > walk->size) want = walk->size;
  if (read_exact(walk->io, walk->buffer, (unsigned long)want, object->strtab_at + offset) != 0) {
    walk->refused = 1;
    return refuse(walk->reason, "a dynamic string cannot be read");
  }
  const char* nul = memchr(walk->buffer, '\0', (unsigned long)want);
  if (!nul) {
    walk->refused = 1;
    return refuse(walk->reason, "a dynamic string is too long to be read whole");
  }
  return walk->each(walk->ctx, walk->buffer, (unsigned long)(nul - walk->buffer));
}

int proof_each_string(const struct proof_io* io, const struct proof_object* object, long long tag, char* buffer,
                      unsigned long size, int (*each)(void* ctx, const char* text, unsigned long length), void* ctx,
                      const char** reason) {
  struct string_walk walk = {io, object, tag, buffer, size, each, ctx, reason, 0};
  int rc = each_entry(io, object->dynamic_at, object->dynamic_count, walk_string, &walk);
  if (walk.refused) return PROOF_REFUSED;
  if (rc < 0) return refuse(reason, "the dynamic section cannot be read");
  return rc;
}
