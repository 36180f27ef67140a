/* A library for velmora_dlopen to load: built twice, answering 42 and 7, so
 * that a test tells the copy it was handed from the file it named. */
int velmora_test_answer(void) { return VELMORA_TEST_ANSWER; }
