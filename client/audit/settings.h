/* What the environment asks of the audit module, read once from the
 * process's initial environment, and whether the process runs with secure
 * execution (set-user-ID, set-group-ID, file capabilities), where no
 * variable is heeded. */
#ifndef VELMORA_AUDIT_SETTINGS_H
#define VELMORA_AUDIT_SETTINGS_H

#include <stdint.h>

#include "memory.h"

/* A file smaller than this is left to the loader: asking costs more than
 * such a library can save. */
#define DEFAULT_MIN_SIZE (8u << 20)
/* The daemon answers a Request in well under a millisecond; it holds its
 * reply only while another process fills the same library. A program's
 * start never waits longer than this for it, per library. */
#define DEFAULT_DEADLINE_MS 1000
#define DEFAULT_SOCKET_PATH "/run/vrel_cache"

struct settings {
  const char* socket_path;
  uint64_t min_size;
  int64_t deadline_ms;
  int off;     /* VELMORA_AUDIT=off: every library loads as it would without the module */
  int verbose; /* VELMORA_AUDIT_DEBUG=1: the module's failures on standard error */
  int secure;
};

/* Filled in by the module's constructor (settings.c); the defaults until then. */
HIDDEN extern struct settings settings;

#endif
