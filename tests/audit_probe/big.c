/* A library large enough for the audit module to ask for (with the tests'
 * threshold), needing libaudit_dep.so through its RUNPATH $ORIGIN/deps. */
int audit_dep_value(void);

/* Bulk that makes the file large: read-only data, never touched. */
const char audit_big_bulk[4 << 20] = {1};

int audit_big_value(void) { return 40 + audit_dep_value() + audit_big_bulk[0]; }
