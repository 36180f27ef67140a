#include "wire.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "system.h"

/* Byte 0 of each message. */
enum { TAG_REQUEST = 1, TAG_NEW = 2, TAG_FOUND = 3, TAG_NO_FILE = 4 };

static int64_t now_ms(void) {
  struct timespec now = {0, 0};
  sys_clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Waits for events on socket until end (a point of now_ms()); whether they came. */
static int wait_for(int socket, short events, int64_t end) {
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) return 0;
    struct pollfd watched = {socket, events, 0};
    long ready = sys_poll(&watched, 1, left > 60000 ? 60000 : (int)left);
    if (ready > 0) return 1;
    if (ready < 0 && ready != -EINTR) return 0;
  }
}

static int connect_to(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path, length);
  int s = (int)sys_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  /* Non-blocking: a listener whose backlog is full refuses at once (EAGAIN),
   * and that is a daemon too busy to make this start faster. */
  if (sys_connect(s, &address, sizeof address) != 0) {
    sys_close(s);
    return -1;
  }
  return s;
}

/* A message of one data buffer and a zeroed control buffer. */
static void set_up(struct msghdr* message, struct iovec* iov, void* control, size_t control_size) {
  memset(control, 0, control_size);
  memset(message, 0, sizeof *message);
  message->msg_iov = iov;
  message->msg_iovlen = 1;
  message->msg_control = control;
  message->msg_controllen = control_size;
}

/* Sends Request with fd beside it. */
static int send_request(int s, int fd, int64_t end) {
  unsigned char tag = TAG_REQUEST;
  struct iovec iov = {&tag, 1};
  union {
    struct cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr message;
  set_up(&message, &iov, control.bytes, sizeof control.bytes);
  control.header.cmsg_level = SOL_SOCKET;
  control.header.cmsg_type = SCM_RIGHTS;
  control.header.cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(&control.header), &fd, sizeof fd);
  for (;;) {
    long sent = sys_sendmsg(s, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1) return 0;
    if (sent != -EAGAIN && sent != -EINTR) return -1;
    if (sent == -EAGAIN && !wait_for(s, POLLOUT, end)) return -1;
  }
}

enum answer ask_daemon(const char* socket_path, int library_fd, int64_t deadline_ms, int* copy_fd) {
  *copy_fd = -1;
  int64_t end = now_ms() + deadline_ms;
  int s = connect_to(socket_path);
  if (s < 0) return ANSWER_UNREACHABLE;
  if (send_request(s, library_fd, end) != 0) {
    sys_close(s);
    return ANSWER_UNREACHABLE;
  }

  /* Room for more than the longest reply, so that an overlong one shows,
   * and for two descriptors, so that every one that came is seen and closed. */
  unsigned char data[16];
  struct iovec iov = {data, sizeof data};
  union {
    struct cmsghdr header;
    unsigned char bytes[CMSG_SPACE(2 * sizeof(int))];
  } control;
  struct msghdr message;
  set_up(&message, &iov, control.bytes, sizeof control.bytes);
  long received;
  for (;;) {
    if (!wait_for(s, POLLIN, end)) {
      sys_close(s);
      return ANSWER_UNREACHABLE;
    }
    received = sys_recvmsg(s, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (received != -EAGAIN && received != -EINTR) break;
  }

  int fds[2] = {-1, -1};
  int fd_count = 0;
  int odd_control = (message.msg_flags & MSG_CTRUNC) != 0;
  if (received > 0) {
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        odd_control = 1;
        continue;
      }
      size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
        if (fd_count < 2)
          fds[fd_count++] = fd;
        else
          sys_close(fd);
      }
    }
  }
  enum answer answer = ANSWER_BROKEN;
  if (received <= 0)
    answer = ANSWER_UNREACHABLE;
  else if (odd_control)
    answer = ANSWER_BROKEN;
  else if (data[0] == TAG_FOUND && received == 9 && fd_count == 1)
    answer = ANSWER_FOUND;
  else if (data[0] == TAG_NO_FILE && received == 1 && fd_count == 0)
    answer = ANSWER_NO_FILE;
  else if (data[0] == TAG_NEW && received == 1 && fd_count == 1)
    answer = ANSWER_NEW;
  /* Closing the connection ends the session; after New it declines the
   * filling, as no report follows. */
  sys_close(s);
  if (answer == ANSWER_FOUND) {
    *copy_fd = fds[0];
    fds[0] = -1;
  }
  for (int i = 0; i < fd_count; ++i)
    if (fds[i] >= 0) sys_close(fds[i]);
  return answer;
}
