/* The client's interface seen from a consumer built with -fshort-enums
 * (this file only), where an enum without a value beyond 255 would take
 * one byte: the library reads and writes them as ints. */
#include "support/short_enums.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <velmora/client.h>

_Static_assert(sizeof(enum velmora_source) == sizeof(int), "enum velmora_source is not an int");
_Static_assert(sizeof(enum velmora_reply_kind) == sizeof(int), "enum velmora_reply_kind is not an int");

int short_enums_request(int library, const char* socket_path, struct short_enums_result* result) {
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  struct velmora_reply reply = VELMORA_REPLY_INIT;
  int rc;
  options.socket_path = socket_path;
  options.deadline_ms = 10000;
  rc = velmora_request(library, &options, &reply);
  result->kind = (int)reply.kind;
  result->fd = reply.fd;
  result->offset = reply.reloc_list_offset;
  velmora_release(reply.fill);
  return rc;
}

void* short_enums_dlopen(const char* path, const char* socket_path, struct short_enums_result* result) {
  struct velmora_options options = VELMORA_OPTIONS_INIT;
  /* What follows the enum shows whether more than its size was written. */
  struct {
    enum velmora_source source;
    unsigned char after[4];
  } out;
  void* handle;
  memset(&out, 0x55, sizeof out);
  options.socket_path = socket_path;
  options.deadline_ms = 10000;
  handle = velmora_dlopen(path, RTLD_NOW | RTLD_LOCAL, &options, &out.source);
  result->source = (int)out.source;
  result->after_intact = out.after[0] == 0x55 && out.after[1] == 0x55 && out.after[2] == 0x55 && out.after[3] == 0x55;
  return handle;
}
