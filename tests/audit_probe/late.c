/* A large library that the program loads with dlopen after its start,
 * needing libaudit_late_dep.so through its RUNPATH $ORIGIN/deps. */
int audit_late_dep_value(void);

const char audit_late_bulk[4 << 20] = {1};

int audit_late_value(void) { return 5 + audit_late_dep_value() + audit_late_bulk[0]; }
