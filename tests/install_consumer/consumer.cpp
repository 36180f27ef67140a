// Asks a daemon at argv[1] for a copy of this program; prints the outcome.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <velmora/client.hpp>

static_assert(__cplusplus == 201703L, "the wrapper's package must not raise the language standard beyond C++17");

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int library = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  velmora::client::Options options;
  options.socket_path = argv[1];
  auto reply = velmora::client::request(library, options);
  ::close(library);
  if (!reply) {
    std::printf("error: %s\n", reply.error().message().c_str());
    return 1;
  }
  std::printf("reply %zu\n", reply->index());
  return 0;
}
