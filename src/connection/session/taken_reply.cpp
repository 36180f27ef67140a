#include "connection/session/taken_reply.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmora::connection {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(250);

bool reply_unread(int socket) noexcept {
  int unread = 0;
  return ::ioctl(socket, SIOCOUTQ, &unread) == 0 && unread > 0;
}

}  // namespace

void wait_until_reply_taken(int socket) noexcept {
  // No event tells the sender that its data was read (the socket stays
  // writable all along), so the queue is looked at again and again.
  for (auto pause = kFirstPause; reply_unread(socket); pause = std::min(pause * 2, kLongestPause))
    std::this_thread::sleep_for(pause);
}

}  // namespace velmora::connection
