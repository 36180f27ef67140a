/* The module's own memcpy, memmove, memset, memcmp, memchr, strlen and
 * strcmp (memory.c). */
#ifndef VELMORA_AUDIT_MEMORY_H
#define VELMORA_AUDIT_MEMORY_H

#include <stddef.h>

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN void* memcpy(void* restrict to, const void* restrict from, size_t size);
HIDDEN void* memmove(void* to, const void* from, size_t size);
HIDDEN void* memset(void* to, int value, size_t size);
HIDDEN int memcmp(const void* a, const void* b, size_t size);
HIDDEN void* memchr(const void* from, int value, size_t size);
HIDDEN size_t strlen(const char* text);
HIDDEN int strcmp(const char* a, const char* b);

#endif
