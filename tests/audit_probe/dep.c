/* The large library's dependency, found through the large library's $ORIGIN. */
int audit_dep_value(void) { return 1; }
