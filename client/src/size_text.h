/* A size as the variables give one (VELMORA_MIN_SIZE): a decimal number
 * with an optional K, M or G (powers of 1024). Shared by velmora_dlopen and
 * the audit module, which builds it freestanding: it calls nothing. */
#ifndef VELMORA_SIZE_TEXT_H
#define VELMORA_SIZE_TEXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 with *size set where text is such a size (whole, and not past 64
 * bits); 0 for anything else, the empty text too. */
int parse_size(const char* text, unsigned long long* size);

#ifdef __cplusplus
}
#endif

#endif
