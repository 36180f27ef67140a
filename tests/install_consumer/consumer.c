/* Asks a daemon at argv[1] for a copy of this program; prints the outcome. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <velmora/client.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int library = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct velmora_reply reply;
  int rc = velmora_request(argv[1], library, 0, &reply);
  close(library);
  if (rc < 0) {
    printf("error %d: %s\n", rc, velmora_last_error());
    return 1;
  }
  printf("reply %d\n", (int)reply.kind);
  if (reply.fill) velmora_release(reply.fill);
  if (reply.fd >= 0) close(reply.fd);
  return 0;
}
