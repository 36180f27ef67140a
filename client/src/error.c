/* Each thread's last message, and the library's version. */
#include "error.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <velmora/client.h>

/* Room for the longest message: a socket path (at most 107 bytes) and a
 * system error's text, or a dlerror() text, with some words around them. */
static _Thread_local char last_error[512];

int client_fail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(last_error, sizeof last_error, format, args);
  va_end(args);
  return -code;
}

const char* client_errno_text(int code) {
  const char* text = strerrordesc_np(code);
  return text ? text : "Unknown error";
}

const char* velmora_last_error(void) { return last_error; }

const char* velmora_strerror(int code) {
  if (code == 0) return "success";
  const char* text = code < 0 ? strerrordesc_np(-code) : NULL;
  return text ? text : "unknown error";
}

const char* velmora_version(void) { return VELMORA_VERSION_STRING; }
