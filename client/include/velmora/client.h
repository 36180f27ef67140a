/* velmora_client, C interface: asks the vrel_cached daemon for a prepared
 * copy of a library.
 *
 *   struct velmora_reply reply;
 *   int rc = velmora_request(NULL, library_fd, 0, &reply);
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
 * closed the connection, -ETIMEDOUT when a wait reached the time-out, -EINVAL
 * for a bad argument, -ENOMEM when memory ran out. velmora_last_error() then
 * gives the whole story ("connect /run/vrel_cache: No such file or
 * directory"). No function raises SIGPIPE; received descriptors are
 * close-on-exec. */
#ifndef VELMORA_CLIENT_H
#define VELMORA_CLIENT_H

#include <stdint.h>

#include <velmora/visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_DEFAULT_SOCKET_PATH "/run/vrel_cache"
/* Bound on each wait when 0 is passed as timeout_ms. */
#define VELMORA_DEFAULT_TIMEOUT_MS 5000

enum velmora_reply_kind {
  VELMORA_FOUND = 1,   /* fd: the sealed copy; reloc_list_offset is set */
  VELMORA_NO_FILE = 2, /* fd is -1: no copy is handed out */
  VELMORA_NEW = 3      /* fd: the empty module file; fill is set */
};

/* An open exchange after VELMORA_NEW; ended by exactly one of
 * velmora_report_success, velmora_report_failure and velmora_release. */
struct velmora_fill;

struct velmora_reply {
  enum velmora_reply_kind kind;
  /* Owned by the caller, who closes it (VELMORA_FOUND, VELMORA_NEW). */
  int fd;
  uint64_t reloc_list_offset;
  struct velmora_fill* fill; /* VELMORA_NEW only, else NULL */
};

/* Sends one request for library_fd to the daemon at socket_path (NULL: the
 * default path) and stores the reply in *out. timeout_ms bounds each wait
 * (0: VELMORA_DEFAULT_TIMEOUT_MS; negative: -EINVAL). On failure *out is
 * left with kind 0, fd -1 and fill NULL, and nothing stays open. */
VELMORA_CLIENT_API int velmora_request(const char* socket_path, int library_fd, int timeout_ms,
                                       struct velmora_reply* out);

/* Reports that the module file holds the prepared copy with its relocation
 * list at reloc_list_offset, and waits (bounded) until the daemon has closed
 * the connection. Frees fill, whatever the result. */
VELMORA_CLIENT_API int velmora_report_success(struct velmora_fill* fill, uint64_t reloc_list_offset);

/* Reports that filling failed; the daemon drops the entry. Frees fill. */
VELMORA_CLIENT_API int velmora_report_failure(struct velmora_fill* fill);

/* Closes the exchange without a report, which the daemon takes as a failed
 * filling. Frees fill; NULL is allowed. */
VELMORA_CLIENT_API void velmora_release(struct velmora_fill* fill);

/* The message of the calling thread's last failure, "" if there was none. */
VELMORA_CLIENT_API const char* velmora_last_error(void);

/* A short description of a code returned above. */
VELMORA_CLIENT_API const char* velmora_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
