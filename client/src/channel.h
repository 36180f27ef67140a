/* The client's side of the daemon's socket: connecting, writing one message
 * with one sendmsg, and reading one reply with one recvmsg, all within one
 * deadline. Every function returns 0 or a negative errno value with the
 * thread's message set (error.h). */
#ifndef VELMORA_CLIENT_CHANNEL_H
#define VELMORA_CLIENT_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

/* A point in time on the monotonic clock that the waits of one exchange
 * share, or none (a negative deadline, or one longer than is counted). */
struct deadline {
  int64_t ms; /* as given: negative for no limit; for messages */
  int unlimited;
  struct timespec end;
};

void deadline_start(struct deadline* deadline, int64_t ms);

/* What one recvmsg brought: the data bytes, every descriptor that arrived
 * (owned: reply_close() closes those still held), whether the control data
 * was cut short for want of room or held something other than descriptors,
 * and the errno (EMFILE, ENFILE) of descriptors the kernel could not install
 * for want of a descriptor number, or 0. */
enum {
  /* Room for more than the longest reply (9 bytes), so that an overlong
   * one is seen as such instead of being read in part. */
  RAW_REPLY_CAPACITY = 16,
  /* As many descriptors as a CMSG_SPACE(sizeof(int)) buffer can bring. */
  RAW_REPLY_MAX_FDS = (CMSG_SPACE(sizeof(int)) - CMSG_LEN(0)) / sizeof(int),
};
struct raw_reply {
  unsigned char data[RAW_REPLY_CAPACITY];
  size_t size;
  int fds[RAW_REPLY_MAX_FDS];
  size_t fd_count;
  int control_truncated;
  int foreign_control;
  int descriptor_error;
};

/* Closes every descriptor the reply still holds (-1 marks one handed on). */
void raw_reply_close(struct raw_reply* reply);

/* Connects a close-on-exec stream socket to path; *socket_out is the socket,
 * which may be non-blocking: its sends and receives never wait in the call. */
int channel_connect(const char* path, const struct deadline* deadline, int* socket_out);

/* Writes size bytes (and fd as SCM_RIGHTS, unless it is -1) with one
 * sendmsg; what names the message in errors. */
int channel_send(int socket, const unsigned char* data, size_t size, int fd, const char* what,
                 const struct deadline* deadline);

/* Reads once with room for one descriptor; what says what was awaited, for
 * the time-out's message. A reply of zero bytes is the end of the stream,
 * not an error. */
int channel_receive(int socket, const char* what, const struct deadline* deadline, struct raw_reply* reply);

/* The failure for a daemon that closed its end. */
int channel_closed(void);

#endif
