/* Names under /proc, written by hand: the first printf call in a process
 * costs tens of microseconds, as much as the rest of a request, and a
 * process loading its libraries may not have made one yet. */
#ifndef VELMORA_PROC_NAME_H
#define VELMORA_PROC_NAME_H

#include <string.h>

/* Writes "/proc/<pid>/fd" at `at` (room for 32 bytes), without the NUL;
 * returns where it ends. */
static inline char* proc_fd_directory(char* at, unsigned long pid) {
  memcpy(at, "/proc/", 6);
  at += 6;
  char digits[24];
  int count = 0;
  do digits[count++] = (char)('0' + pid % 10);
  while ((pid /= 10) != 0);
  while (count > 0) *at++ = digits[--count];
  memcpy(at, "/fd", 3);
  return at + 3;
}

#endif
