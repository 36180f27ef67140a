/* A library for velmora_dlopen to load: built twice, answering 42 and 7, so
 * that a test tells the copy it was handed from the file it named. */
int velmora_test_answer(void) { return VELMORA_TEST_ANSWER; }

#ifdef VELMORA_TEST_COUNTS_CONSTRUCTOR
#include <stdio.h>
#include <stdlib.h>
/* Counts its constructor's runs in the process's environment
 * (VELMORA_TEST_CONSTRUCTOR_RUNS), which outlives an unload of it. */
__attribute__((constructor)) static void count_constructor(void) {
  const char* runs = getenv("VELMORA_TEST_CONSTRUCTOR_RUNS");
  char text[16];
  snprintf(text, sizeof text, "%d", (runs ? atoi(runs) : 0) + 1);
  setenv("VELMORA_TEST_CONSTRUCTOR_RUNS", text, 1);
}
#endif
