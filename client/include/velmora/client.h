/* velmora_client, C interface: asks the vrel_cached daemon for a prepared
 * copy of a library. Plain C (C89 and later, C++ through extern "C"); the
 * library links nothing but the C library (glibc 2.34 or later, whose libc
 * holds dlopen) and needs /proc mounted.
 *
 * The common case, in one call:
 *
 *   enum velmora_source source;
 *   void* handle = velmora_dlopen("/usr/lib/libdemo.so", RTLD_NOW, NULL, &source);
 *
 * loads the daemon's copy when it has one and the file itself otherwise.
 * velmora_dlopen_inline is the same, defined in this header, and calls
 * dlopen(3) itself from the caller's object, so with the caller's search
 * path: link the caller with dlopen (libc from glibc 2.34 on, -ldl before).
 *
 * The exchange by hand:
 *
 *   struct velmora_reply reply = VELMORA_REPLY_INIT;
 *   int rc = velmora_request(library_fd, NULL, &reply);
 *   if (rc < 0) {
 *     report(velmora_last_error());     load the library the ordinary way
 *   } else if (reply.kind == VELMORA_FOUND) {
 *     map reply.fd, relocations at reply.reloc_list_offset; close(reply.fd)
 *   } else if (reply.kind == VELMORA_NEW) {
 *     write the prepared copy into reply.fd, then
 *     velmora_report_success(reply.fill, offset)  or
 *     velmora_report_failure(reply.fill);
 *     close(reply.fd) when it is no longer needed
 *   }                                   VELMORA_NO_FILE: nothing to do
 *
 * Functions that can fail return 0 on success and a negative errno value on
 * failure: -ENOENT, -ECONNREFUSED, ... for a failed system call, -EPROTO when
 * the daemon's reply breaks the wire format, -ECONNRESET when the daemon
 * closed the connection, -ETIMEDOUT when the deadline passed, -EINVAL for a
 * bad argument, -E2BIG for a struct with fields this library does not know
 * set, -ENOMEM when memory ran out. velmora_last_error() then gives the whole
 * story ("connect /run/vrel_cache: No such file or directory"). No function
 * raises SIGPIPE; received descriptors are close-on-exec; a signal that
 * interrupts a wait does not end it early.
 *
 * Growing structs: struct velmora_options and struct velmora_reply begin
 * with their size, which the caller sets to sizeof the struct it was built
 * with (the _INIT macros do). The library reads or writes only the fields
 * that lie within that size: a caller built against an older, smaller
 * struct works with a newer library, whose new fields then take their
 * defaults. A caller built against a newer, larger struct works with an
 * older library as long as the fields that library does not know are zero
 * (velmora_options; otherwise -E2BIG); the library zeroes the part of a
 * reply beyond the fields it knows. Fields are only ever added at the end. */
#ifndef VELMORA_CLIENT_H
#define VELMORA_CLIENT_H

#include <dlfcn.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <velmora/visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; velmora_version() gives the library's. The
 * major version is the soname's: libvelmora_client.so.1. */
#define VELMORA_VERSION_MAJOR 1
#define VELMORA_VERSION_MINOR 1
#define VELMORA_VERSION_PATCH 0
#define VELMORA_VERSION_STRING "1.1.0"
/* One number that grows with each release: 10000 * major + 100 * minor + patch. */
#define VELMORA_VERSION (VELMORA_VERSION_MAJOR * 10000 + VELMORA_VERSION_MINOR * 100 + VELMORA_VERSION_PATCH)

#define VELMORA_DEFAULT_SOCKET_PATH "/run/vrel_cache"
/* The default deadline. A daemon holds its reply to a request while another
 * process fills the same library (for up to its own 30 s bound); a loader
 * that gives up after 5 s loads the library the ordinary way instead of
 * stalling a program's start. */
#define VELMORA_DEFAULT_DEADLINE_MS 5000

struct velmora_options {
  size_t size;             /* sizeof(struct velmora_options) */
  const char* socket_path; /* NULL: VELMORA_DEFAULT_SOCKET_PATH */
  /* Bound on the whole of velmora_request (connecting, sending, the reply),
   * and again on the whole of a report (sending it, the daemon's closing);
   * velmora_dlopen spends it once, on its request. Negative, or more than
   * the monotonic clock can count to: no limit; 0: do not wait at all. */
  int64_t deadline_ms;
  uint64_t flags; /* none are defined yet: 0 */
};

#define VELMORA_OPTIONS_INIT {sizeof(struct velmora_options), NULL, VELMORA_DEFAULT_DEADLINE_MS, 0}

/* The public enums hold a value of INT_MAX, so that each is as large as an
 * int whatever the compiler's choice (-fshort-enums): the library reads and
 * writes them as ints. */
enum velmora_reply_kind {
  VELMORA_NO_REPLY = 0, /* after a failure: nothing was received */
  VELMORA_FOUND = 1,    /* fd: the sealed copy; reloc_list_offset is set */
  VELMORA_NO_FILE = 2,  /* fd is -1: no copy is handed out */
  VELMORA_NEW = 3,      /* fd: the empty module file; fill is set */
  _VELMORA_REPLY_KIND_FORCE_INT = INT_MAX
};

/* An open exchange after VELMORA_NEW; ended by exactly one of
 * velmora_report_success, velmora_report_failure and velmora_release. */
struct velmora_fill;

struct velmora_reply {
  size_t size;                   /* sizeof(struct velmora_reply), set by the caller */
  enum velmora_reply_kind kind;  /* VELMORA_NO_REPLY (0) after a failure */
  int fd;                        /* owned by the caller, who closes it (FOUND, NEW); else -1.
                                  * FOUND: a regular file with all four write seals */
  uint64_t reloc_list_offset;    /* FOUND only, else 0 */
  struct velmora_fill* fill;     /* NEW only, else NULL */
};

#define VELMORA_REPLY_INIT {sizeof(struct velmora_reply), VELMORA_NO_REPLY, -1, 0, NULL}

/* Sends one request for library_fd (which stays the caller's; the daemon
 * gets a copy of it) to the daemon and stores the reply in *reply. options
 * may be NULL for every default. A Found copy is taken only when it is a
 * regular file sealed against writing, shrinking, growing and further seal
 * changes (F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL): any other
 * descriptor is -EPROTO. -EMFILE or -ENFILE: the reply's descriptor could
 * not be received, for want of a descriptor. On failure *reply is left with
 * kind VELMORA_NO_REPLY, fd -1 and fill NULL, and nothing stays open. */
VELMORA_CLIENT_API int velmora_request(int library_fd, const struct velmora_options* options,
                                       struct velmora_reply* reply);

/* Reports that the module file holds the prepared copy with its relocation
 * list at reloc_list_offset, and waits (within the deadline) until the
 * daemon has closed the connection, which it does once it has sealed and
 * stored the copy (or failed to: it sends no answer). Frees fill, whatever
 * the result. */
VELMORA_CLIENT_API int velmora_report_success(struct velmora_fill* fill, uint64_t reloc_list_offset);

/* Reports that filling failed; the daemon drops the entry. Frees fill. */
VELMORA_CLIENT_API int velmora_report_failure(struct velmora_fill* fill);

/* Closes the exchange without a report, which the daemon takes as a failed
 * filling. Frees fill; NULL is allowed. */
VELMORA_CLIENT_API void velmora_release(struct velmora_fill* fill);

/* How velmora_dlopen loaded the library. */
enum velmora_source {
  VELMORA_SOURCE_COPY = 1,     /* the daemon's sealed copy */
  VELMORA_SOURCE_NO_COPY = 2,  /* the file: the daemon has no copy (NoFile) */
  VELMORA_SOURCE_DECLINED = 3, /* the file: the daemon offered a module file to fill, declined */
  VELMORA_SOURCE_FAILED = 4,   /* the file: asking failed (velmora_last_error() says why) */
  VELMORA_SOURCE_LOADED = 5,   /* since 1.1: the object of that name the process had loaded already */
  _VELMORA_SOURCE_FORCE_INT = INT_MAX
};

/* The part of velmora_dlopen that needs the daemon (since 1.1): returns
 * the object already loaded under the name path (VELMORA_SOURCE_LOADED; the
 * daemon is not asked), or, unless flags hold RTLD_NOLOAD, asks for the
 * copy of path and loads it when it is Found (VELMORA_SOURCE_COPY). The
 * copy's descriptor stays open, close-on-exec and at a high number, for the
 * life of the process, and the copy is loaded under the name
 * "/proc/<pid>/fd/<N>", which names it as long as the process lives (a
 * copy whose dynamic section uses $ORIGIN is not loaded: that would name
 * /proc/<pid>/fd). An offer to fill (New) is declined by closing the
 * connection. A library smaller than VELMORA_MIN_SIZE (8 MiB unless set in
 * the environment), without DT_SONAME or without a build ID is not asked
 * for. Returns NULL otherwise, with *source (unless source is NULL)
 * telling why; it never loads path itself. */
VELMORA_CLIENT_API void* velmora_dlopen_copy(const char* path, int flags, const struct velmora_options* options,
                                             enum velmora_source* source);

/* Loads the library at path with the daemon's copy when it has one, as
 * velmora_dlopen_copy does, and in every other case (NoFile, no daemon, the
 * deadline, a broken or unproven reply, a path that cannot be opened or is
 * a bare name that dlopen would search for, a copy that does not load) with
 * dlopen(path, flags). Returns dlopen's handle, or NULL with dlerror() set;
 * *source (unless source is NULL) tells which of the above happened, never
 * VELMORA_SOURCE_LOADED (an object loaded already is VELMORA_SOURCE_NO_COPY
 * here, as 1.0 knew no other value). This exported function calls dlopen
 * from the library, so with the library's search path. */
VELMORA_CLIENT_API void* velmora_dlopen(const char* path, int flags, const struct velmora_options* options,
                                        enum velmora_source* source);

/* The same, defined here: the fallback dlopen(path, flags) runs in the
 * caller's own object, so that its RUNPATH and $ORIGIN apply (to a bare
 * name, the one case where dlopen searches), and *source may be
 * VELMORA_SOURCE_LOADED. velmora_dlopen itself stays a plain function: no
 * macro renames a member, a function pointer or a declaration of that
 * name. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
static inline
#elif defined(__GNUC__)
static __inline__
#else
static
#endif
void* velmora_dlopen_inline(const char* path, int flags, const struct velmora_options* options,
                            enum velmora_source* source) {
  void* handle = velmora_dlopen_copy(path, flags, options, source);
  return handle ? handle : dlopen(path, flags);
}

/* The message of the calling thread's last failure, "" if there was none.
 * The text is the thread's own: it stays as it is until that thread's next
 * call of a function of this library that fails (or velmora_dlopen), and is
 * gone when the thread ends. */
VELMORA_CLIENT_API const char* velmora_last_error(void);

/* A short description of a code returned above. */
VELMORA_CLIENT_API const char* velmora_strerror(int code);

/* The library's version, "1.1.0"; compare with VELMORA_VERSION_STRING. */
VELMORA_CLIENT_API const char* velmora_version(void);

#ifdef __cplusplus
}
#endif

#endif
