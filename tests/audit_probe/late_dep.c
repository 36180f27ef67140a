/* The late library's dependency, found through its $ORIGIN. */
int audit_late_dep_value(void) { return 1; }
