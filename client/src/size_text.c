/* See size_text.h. */
#include "size_text.h"

int parse_size(const char* text, unsigned long long* size) {
  const unsigned long long most = ~0ULL;
  unsigned long long value = 0;
  if (!*text) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value > (most - 9) / 10) return 0;
    value = value * 10 + (unsigned long long)(*text - '0');
  }
  unsigned shift = 0;
  if (*text == 'K' || *text == 'k') shift = 10;
  if (*text == 'M' || *text == 'm') shift = 20;
  if (*text == 'G' || *text == 'g') shift = 30;
  if (shift) ++text;
  if (*text || value > (most >> shift)) return 0;
  *size = value << shift;
  return 1;
}
