#include "channel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "error.h"

/* The longest deadline that is counted: what is left of it, in nanoseconds,
 * fits in an int64_t (some 292 years). A longer one is no limit. */
#define DEADLINE_MAX_MS (INT64_MAX / 1000000 - 1000)

void deadline_start(struct deadline* deadline, int64_t ms) {
  deadline->ms = ms;
  deadline->unlimited = ms < 0 || ms > DEADLINE_MAX_MS;
  clock_gettime(CLOCK_MONOTONIC, &deadline->end);
  if (deadline->unlimited || ms == 0) return;
  /* A time_t of 32 bits holds less than that. */
  if (sizeof(time_t) < sizeof(int64_t) && ms / 1000 >= (int64_t)INT32_MAX - (int64_t)deadline->end.tv_sec) {
    deadline->unlimited = 1;
    return;
  }
  deadline->end.tv_sec += (time_t)(ms / 1000);
  deadline->end.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline->end.tv_nsec >= 1000000000L) {
    deadline->end.tv_sec += 1;
    deadline->end.tv_nsec -= 1000000000L;
  }
}

/* What is left of the deadline: -1 for no limit, else milliseconds rounded
 * up, 0 once it has passed. */
static int64_t left_ms(const struct deadline* deadline) {
  if (deadline->unlimited) return -1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = ((int64_t)deadline->end.tv_sec - (int64_t)now.tv_sec) * 1000000000 +
               (deadline->end.tv_nsec - now.tv_nsec);
  return ns <= 0 ? 0 : (ns + 999999) / 1000000;
}

/* Sets SO_SNDTIMEO or SO_RCVTIMEO to what is left; a zero timeval means no
 * limit, which is what -1 asks for. */
static int set_timeout(int socket, int option, int64_t left) {
  struct timeval tv = {0, 0};
  if (left > 0) {
    tv.tv_sec = (time_t)(left / 1000);
    tv.tv_usec = (suseconds_t)(left % 1000) * 1000;
  }
  return setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

static int is_timeout(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int channel_closed(void) { return client_fail(ECONNRESET, "daemon closed the connection"); }

void raw_reply_close(struct raw_reply* reply) {
  for (size_t i = 0; i < reply->fd_count; ++i) {
    /* Never retried: on Linux the descriptor is gone even when close reports EINTR. */
    if (reply->fds[i] >= 0) close(reply->fds[i]);
    reply->fds[i] = -1;
  }
}

/* One connect attempt with what is left of the deadline. The socket starts
 * non-blocking: a listener with room in its backlog takes the connection at
 * once. Only where it has none and time is left does the socket block, for
 * a connect bounded by SO_SNDTIMEO (which bounds the wait for room in a
 * listener's full backlog on a Unix socket); with no time left it is
 * non-blocking again. *blocking tells which it is. */
static int connect_once(int socket, const struct sockaddr_un* address, int64_t left, int* blocking) {
  if (!*blocking) {
    if (connect(socket, (const struct sockaddr*)address, sizeof *address) == 0) return 0;
    if (left == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (fcntl(socket, F_SETFL, 0) != 0) return -1;
    *blocking = 1;
  }
  if (left == 0) {
    if (fcntl(socket, F_SETFL, O_NONBLOCK) != 0) return -1;
    *blocking = 0;
  } else if (set_timeout(socket, SO_SNDTIMEO, left) != 0) {
    return -1;
  }
  return connect(socket, (const struct sockaddr*)address, sizeof *address);
}

int channel_connect(const char* path, const struct deadline* deadline, int* socket_out) {
  *socket_out = -1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length == 0) return client_fail(EINVAL, "empty socket path");
  if (length >= sizeof address.sun_path)
    return client_fail(ENAMETOOLONG, "connect %s: %s", path, client_errno_text(ENAMETOOLONG));
  memcpy(address.sun_path, path, length);

  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    int code = errno;
    return client_fail(code, "socket: %s", client_errno_text(code));
  }
  /* A signal cuts the wait short: try again with what is left, so the wait
   * stays within the deadline however many signals arrive. A connect that a
   * signal interrupted may have completed meanwhile; the retry then reports
   * EISCONN. */
  int blocking = 0;
  for (;;) {
    int64_t left = left_ms(deadline);
    if (connect_once(s, &address, left, &blocking) == 0) break;
    int code = errno;
    if (code == EINTR) continue;
    if (code == EISCONN) break;
    close(s);
    if (is_timeout(code))
      return client_fail(ETIMEDOUT, "connect %s: timed out after %lld ms", path, (long long)deadline->ms);
    return client_fail(code, "connect %s: %s", path, client_errno_text(code));
  }
  *socket_out = s;
  return 0;
}

/* What is left of the deadline as poll's timeout, which it may cut short. */
static int poll_timeout(int64_t left) { return left < 0 ? -1 : left > INT_MAX ? INT_MAX : (int)left; }

/* Runs sendmsg or recvmsg within the deadline, as connect above: made
 * again after a signal, without waiting once no time is left. Returns the
 * call's result, with errno EAGAIN when the time ran out.
 *
 * Both calls are made without waiting, and a wait is in poll. A receive
 * waits for POLLIN there rather than in recvmsg: the daemon's
 * reading of the request frees room in this socket's send buffer, and that
 * wakes every task waiting in recvmsg on the socket, only to find nothing
 * to read, while poll is woken by data or the end of the stream alone. */
static long bounded_io(int socket, struct msghdr* message, int receive, const struct deadline* deadline) {
  for (;;) {
    int64_t left = left_ms(deadline);
    if (receive) {
      struct pollfd watched = {socket, POLLIN, 0};
      int ready = poll(&watched, 1, poll_timeout(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (ready == 0) {
        if (left_ms(deadline) != 0) continue; /* a wait longer than poll's bound */
        errno = EAGAIN;
        return -1;
      }
      long result = (long)recvmsg(socket, message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (result >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return result;
      continue;
    }
    /* Sent without waiting; where there is no room, the wait for it is in
     * poll, bounded by what is left. */
    long result = (long)sendmsg(socket, message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return result;
    if (errno == EINTR) continue;
    if (left == 0) {
      errno = EAGAIN;
      return -1;
    }
    struct pollfd watched = {socket, POLLOUT, 0};
    if (poll(&watched, 1, poll_timeout(left)) < 0 && errno != EINTR) return -1;
  }
}

int channel_send(int socket, const unsigned char* data, size_t size, int fd, const char* what,
                 const struct deadline* deadline) {
  struct iovec iov = {(void*)data, size};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;

  union {
    struct cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  if (fd >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }

  /* MSG_NOSIGNAL: a daemon that went away gives this caller an error, never
   * a SIGPIPE. */
  long sent = bounded_io(socket, &message, 0, deadline);
  if (sent < 0) {
    int code = errno;
    if (code == EPIPE || code == ECONNRESET) return channel_closed();
    if (is_timeout(code))
      return client_fail(ETIMEDOUT, "send %s: timed out after %lld ms", what, (long long)deadline->ms);
    return client_fail(code, "send %s: %s", what, client_errno_text(code));
  }
  /* The daemon reads each message with one recvmsg, so a message written in
   * part cannot be completed by a second write. */
  if ((size_t)sent != size) return client_fail(EIO, "send %s: short write", what);
  return 0;
}

int channel_receive(int socket, const char* what, const struct deadline* deadline, struct raw_reply* reply) {
  memset(reply, 0, sizeof *reply);
  struct iovec iov = {reply->data, sizeof reply->data};
  union {
    struct cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;

  long received = bounded_io(socket, &message, 1, deadline);
  if (received < 0) {
    int code = errno;
    if (code == ECONNRESET) return channel_closed();
    if (is_timeout(code))
      return client_fail(ETIMEDOUT, "no %s from the daemon within %lld ms", what, (long long)deadline->ms);
    return client_fail(code, "receive %s: %s", what, client_errno_text(code));
  }
  reply->size = (size_t)received;

  /* Take every descriptor the kernel installed before looking at anything
   * else: the control buffer has room for two, and one that was cut short
   * may still carry some. */
  int truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0)) {
      reply->foreign_control = 1;
      continue;
    }
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* at = CMSG_DATA(header);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, at + i * sizeof fd, sizeof fd);
      if (reply->fd_count < RAW_REPLY_MAX_FDS) {
        reply->fds[reply->fd_count++] = fd;
      } else {
        close(fd); /* cannot happen with this buffer; never leave one open */
        truncated = 1;
      }
    }
  }
  if (truncated && reply->fd_count < RAW_REPLY_MAX_FDS) {
    /* Cut short with room to spare: the kernel could not install a
     * descriptor. Which limit it met, the process's or the system's, tells
     * a descriptor asked for now. */
    int probe = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    reply->descriptor_error = probe < 0 && errno == ENFILE ? ENFILE : EMFILE;
    if (probe >= 0) close(probe);
  } else if (truncated) {
    reply->control_truncated = 1;
  }
  return 0;
}
