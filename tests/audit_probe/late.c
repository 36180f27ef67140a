/* A large library that the program loads with dlopen after its start,
 * needing libaudit_late_dep.so through its RUNPATH $ORIGIN/deps. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

int audit_late_dep_value(void);

const char audit_late_bulk[4 << 20] = {1};

int audit_late_value(void) { return 5 + audit_late_dep_value() + audit_late_bulk[0]; }

/* The real path of this library's own name as the loader has it, as a
 * library that finds its files beside itself (HotSpot's libjvm) finds it:
 * dladdr of its own code, then realpath. */
const char* audit_late_home(void) {
  static char home[PATH_MAX];
  Dl_info info;
  if (!dladdr((void*)audit_late_home, &info) || !info.dli_fname || !realpath(info.dli_fname, home)) return "(none)";
  return home;
}
