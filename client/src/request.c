/* One request to the daemon and, after New, the one report on the filling. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmora/client.h>

#include "channel.h"
#include "error.h"

/* Tags of the wire format: byte 0 of every message. */
enum tag {
  TAG_REQUEST = 1,
  TAG_NEW = 2,
  TAG_FOUND = 3,
  TAG_NO_FILE = 4,
  TAG_INIT_SUCCESSFUL = 5,
  TAG_INIT_FAILED = 6,
};

struct velmora_fill {
  int connection;
  int64_t deadline_ms; /* each report gets the whole of it */
};

/* The version 1 struct ends after `fill`: nothing smaller can be filled in. */
#define REPLY_V1_SIZE (offsetof(struct velmora_reply, fill) + sizeof(struct velmora_fill*))
#define HAS_FIELD(pointer, field) \
  ((pointer)->size >= offsetof(__typeof__(*(pointer)), field) + sizeof((pointer)->field))

/* The caller's options, checked, with defaults for what an older struct
 * lacks. */
struct settings {
  const char* socket_path;
  int64_t deadline_ms;
};

static int read_options(const struct velmora_options* options, struct settings* out) {
  out->socket_path = VELMORA_DEFAULT_SOCKET_PATH;
  out->deadline_ms = VELMORA_DEFAULT_DEADLINE_MS;
  if (!options) return 0;
  if (options->size < sizeof options->size)
    return client_fail(EINVAL, "options size %zu is too small", options->size);
  if (HAS_FIELD(options, socket_path) && options->socket_path) out->socket_path = options->socket_path;
  if (HAS_FIELD(options, deadline_ms)) out->deadline_ms = options->deadline_ms;
  if (HAS_FIELD(options, flags) && options->flags != 0)
    return client_fail(EINVAL, "unknown option flags 0x%llx", (unsigned long long)options->flags);
  /* A newer caller's fields that this library does not know must be unset. */
  const unsigned char* bytes = (const unsigned char*)options;
  for (size_t i = sizeof *options; i < options->size; ++i)
    if (bytes[i] != 0) return client_fail(E2BIG, "options set a field unknown to this library (byte %zu)", i);
  return 0;
}

static void clear_reply(struct velmora_reply* reply) {
  unsigned char* bytes = (unsigned char*)reply;
  if (reply->size > sizeof *reply) memset(bytes + sizeof *reply, 0, reply->size - sizeof *reply);
  reply->kind = VELMORA_NO_REPLY;
  reply->fd = -1;
  reply->reloc_list_offset = 0;
  reply->fill = NULL;
}

static uint64_t read_le64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

/* A reply of the right tag with the wrong shape, for instance
 * "malformed Found reply: 9 data bytes, 2 descriptors". */
static int malformed(const char* name, const struct raw_reply* reply) {
  return client_fail(EPROTO, "malformed %s reply: %zu data bytes, %zu %s", name, reply->size, reply->fd_count,
                      reply->fd_count == 1 ? "descriptor" : "descriptors");
}

/* The seals that make a copy immutable: no byte, no size and no seal of it
 * can change once it is received. */
#define COPY_SEALS (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)

/* A Found copy is mapped and run: only a regular file that nobody can change
 * any more will do. (A FIFO would block the loader, an unsealed memfd could
 * be rewritten under the running code.) Only memory files take seals, and
 * they are regular files: a copy with every seal needs no fstat, which only
 * tells what else it is. */
static int check_copy(int copy) {
  int seals = fcntl(copy, F_GET_SEALS);
  if (seals >= 0 && (seals & COPY_SEALS) == COPY_SEALS) return 0;
  struct stat st;
  if (fstat(copy, &st) != 0) {
    int code = errno;
    return client_fail(EPROTO, "Found copy: fstat: %s", client_errno_text(code));
  }
  if (!S_ISREG(st.st_mode)) return client_fail(EPROTO, "Found copy is not a regular file (mode 0%o)", (unsigned)st.st_mode);
  return client_fail(EPROTO, "Found copy is not sealed (seals 0x%x, wanted 0x%x)", seals < 0 ? 0 : (unsigned)seals,
                     (unsigned)COPY_SEALS);
}

/* Sends the report, then waits for the daemon to close its end: it reads
 * the report, acts on it and ends the session without a word. Closes the
 * connection, whatever the outcome. */
static int report(int connection, const unsigned char* data, size_t size, const char* what,
                  const struct deadline* deadline) {
  int rc = channel_send(connection, data, size, -1, what, deadline);
  struct raw_reply end;
  /* The daemon would close with ECONNRESET here if it had not read the
   * report; that is a closed connection, which it is. */
  if (rc == 0) rc = channel_receive(connection, "end of the exchange", deadline, &end);
  if (rc == 0) {
    int extra = end.size != 0 || end.fd_count != 0;
    raw_reply_close(&end);
    if (extra) rc = client_fail(EPROTO, "unexpected message from the daemon after %s", what);
  }
  close(connection);
  return rc;
}

static int report_failure_on(int connection, const struct deadline* deadline) {
  static const unsigned char message[1] = {TAG_INIT_FAILED};
  return report(connection, message, sizeof message, "InitFailed", deadline);
}

/* Checks one reply against the wire format and stores it in *out. Every
 * descriptor that the reply does not hand on is closed, and the connection
 * too unless a New keeps it for the report. */
static int decode(struct raw_reply* reply, int connection, const struct settings* settings,
                  const struct deadline* deadline, struct velmora_reply* out) {
  int rc = 0;
  if (reply->descriptor_error)
    rc = client_fail(reply->descriptor_error, "reply's descriptor could not be received: %s",
                     client_errno_text(reply->descriptor_error));
  else if (reply->control_truncated)
    rc = client_fail(EPROTO, "reply carried more descriptors than fit in its buffer");
  else if (reply->foreign_control)
    rc = client_fail(EPROTO, "reply carried control data other than descriptors");
  else if (reply->size == 0)
    rc = channel_closed();
  else if (reply->data[0] == TAG_FOUND) {
    if (reply->size != 9 || reply->fd_count != 1) {
      rc = malformed("Found", reply);
    } else if ((rc = check_copy(reply->fds[0])) == 0) {
      out->kind = VELMORA_FOUND;
      out->reloc_list_offset = read_le64(reply->data + 1);
      out->fd = reply->fds[0];
      reply->fds[0] = -1;
    }
  } else if (reply->data[0] == TAG_NO_FILE) {
    if (reply->size != 1 || reply->fd_count != 0)
      rc = malformed("NoFile", reply);
    else
      out->kind = VELMORA_NO_FILE;
  } else if (reply->data[0] == TAG_NEW) {
    if (reply->size != 1 || reply->fd_count != 1) {
      rc = malformed("New", reply);
    } else {
      int module_file = reply->fds[0];
      /* Start the caller off empty, at 0, whatever the daemon hands out:
       * the file's offset is shared with the daemon's descriptor. */
      if (ftruncate(module_file, 0) != 0 || lseek(module_file, 0, SEEK_SET) != 0) {
        int code = errno;
        raw_reply_close(reply);
        (void)report_failure_on(connection, deadline);
        return client_fail(code, "empty module file: %s", client_errno_text(code));
      }
      struct velmora_fill* fill = malloc(sizeof *fill);
      if (!fill) {
        rc = client_fail(ENOMEM, "out of memory");
      } else {
        fill->connection = connection;
        fill->deadline_ms = settings->deadline_ms;
        out->kind = VELMORA_NEW;
        out->fd = module_file;
        out->fill = fill;
        reply->fds[0] = -1;
        return 0;
      }
    }
  } else {
    rc = client_fail(EPROTO, "unexpected reply tag %d", reply->data[0]);
  }
  raw_reply_close(reply);
  close(connection);
  return rc;
}

int velmora_request(int library_fd, const struct velmora_options* options, struct velmora_reply* reply) {
  if (!reply) return client_fail(EINVAL, "no reply to fill in");
  if (reply->size < REPLY_V1_SIZE)
    return client_fail(EINVAL, "reply size %zu is smaller than the smallest reply (%zu)", reply->size,
                        (size_t)REPLY_V1_SIZE);
  clear_reply(reply);
  if (library_fd < 0) return client_fail(EINVAL, "invalid library descriptor %d", library_fd);
  struct settings settings;
  int rc = read_options(options, &settings);
  if (rc < 0) return rc;

  /* First, connect; then send the Request, the tag with the library's
   * descriptor beside it, in one write; then read the one reply. */
  struct deadline deadline;
  deadline_start(&deadline, settings.deadline_ms);
  int connection;
  rc = channel_connect(settings.socket_path, &deadline, &connection);
  if (rc < 0) return rc;

  static const unsigned char request[1] = {TAG_REQUEST};
  struct raw_reply raw;
  rc = channel_send(connection, request, sizeof request, library_fd, "Request", &deadline);
  if (rc == 0) rc = channel_receive(connection, "reply", &deadline, &raw);
  if (rc < 0) {
    close(connection);
    return rc;
  }
  /* Found and NoFile end the exchange: decode closes the connection. */
  rc = decode(&raw, connection, &settings, &deadline, reply);
  if (rc < 0) clear_reply(reply);
  return rc;
}

int velmora_report_success(struct velmora_fill* fill, uint64_t reloc_list_offset) {
  if (!fill) return client_fail(EINVAL, "no exchange to report on");
  unsigned char message[9] = {TAG_INIT_SUCCESSFUL};
  for (int i = 0; i < 8; ++i) message[1 + i] = (unsigned char)(reloc_list_offset >> (8 * i));
  struct deadline deadline;
  deadline_start(&deadline, fill->deadline_ms);
  int connection = fill->connection;
  free(fill);
  return report(connection, message, sizeof message, "InitSuccessful", &deadline);
}

int velmora_report_failure(struct velmora_fill* fill) {
  if (!fill) return client_fail(EINVAL, "no exchange to report on");
  struct deadline deadline;
  deadline_start(&deadline, fill->deadline_ms);
  int connection = fill->connection;
  free(fill);
  return report_failure_on(connection, &deadline);
}

void velmora_release(struct velmora_fill* fill) {
  if (!fill) return;
  close(fill->connection);
  free(fill);
}
