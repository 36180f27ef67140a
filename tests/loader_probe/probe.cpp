// The one function of the small shared library that the loader test fills
// into the daemon's cache and loads from the sealed copy.
extern "C" __attribute__((visibility("default"))) int velmora_probe_answer(int x) { return 6 * x + 2; }
