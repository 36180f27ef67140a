/* One request to the daemon, as the audit module makes it: the library's
 * descriptor goes out with a Request, and the one reply comes back within
 * a deadline. */
#ifndef VELMORA_AUDIT_WIRE_H
#define VELMORA_AUDIT_WIRE_H

#include <stdint.h>

#include "memory.h"

enum answer {
  ANSWER_FOUND,   /* copy_fd: the copy, close-on-exec */
  ANSWER_NO_FILE, /* the daemon has none for this caller */
  ANSWER_NEW,     /* a root caller was asked to fill one, and declined */
  ANSWER_BROKEN,  /* a reply that is not one of the daemon's */
  ANSWER_UNREACHABLE, /* no daemon, or none that answered in time */
};

/* Asks the daemon at socket_path for a copy of library_fd's file, waiting
 * at most deadline_ms in all. *copy_fd is the copy after ANSWER_FOUND and
 * -1 otherwise; nothing else stays open. */
HIDDEN enum answer ask_daemon(const char* socket_path, int library_fd, int64_t deadline_ms, int* copy_fd);

#endif
