/* Calls of the client made from a C file built with -fshort-enums. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct short_enums_result {
  int kind;            /* reply.kind as the consumer read it */
  int fd;              /* reply.fd, the caller's to close */
  uint64_t offset;     /* reply.reloc_list_offset */
  int source;          /* velmora_dlopen's *source as the consumer read it */
  int after_intact;    /* nothing beyond the enum was written */
};

int short_enums_request(int library, const char* socket_path, struct short_enums_result* result);
void* short_enums_dlopen(const char* path, const char* socket_path, struct short_enums_result* result);

#ifdef __cplusplus
}
#endif
