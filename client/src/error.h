/* The calling thread's last failure, and how the library's functions fail:
 * each sets the message and returns a negative errno value. */
#ifndef VELMORA_CLIENT_ERROR_H
#define VELMORA_CLIENT_ERROR_H

/* Sets the calling thread's message from the format and returns -code. */
int client_fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* The text of a system error number, independent of the locale. */
const char* client_errno_text(int code);

#endif
