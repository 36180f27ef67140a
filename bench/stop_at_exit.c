/* Preloaded into each process of a Pss burst of bench/run-audit: the
 * process stops itself as it ends (after the program's own destructors),
 * with every library still mapped, so that start_burst can sum the Pss of
 * all of them at once before it lets them go. */
#include <signal.h>

__attribute__((destructor)) static void stop_at_exit(void) { raise(SIGSTOP); }
