// Connection: one accepted client socket, with one-call sends and receives.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "connection/socket/message.hpp"
#include "error.hpp"
#include "fd.hpp"

namespace velmora::connection::socket {

// What one receive brought: the data bytes read, and the descriptors that
// really arrived (at most as many as the template expected), owned.
struct Received {
  std::vector<std::uint8_t> data;
  std::vector<Fd> fds;
};

class Connection {
 public:
  explicit Connection(Fd socket) : socket_(std::move(socket)) {}
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = delete;
  // Shuts the socket down both ways, then closes it.
  ~Connection();

  // One sendmsg with MSG_NOSIGNAL: all of `message.data` and its
  // descriptors. A short write is not retried: it fails with "Short send:
  // N of M bytes", a failed one with the system error (EPIPE for a client
  // that has gone). The descriptors stay open here.
  Result<void> send(Message message);

  // One read into room for `templ.data.size()` bytes and `templ.fds.size()`
  // descriptors: a recvmsg that does not wait, and only where nothing has
  // come yet, one that waits, within the receive timeout. A zero-byte read
  // (end of stream) is not an error. Descriptors beyond the expected count
  // are closed.
  Result<Received> receive(Message templ);

  // Bounds the receives from here on (zero or less: no bound); one that
  // waits longer fails with the system error for EAGAIN. The bound goes onto
  // the socket (SO_RCVTIMEO) only when a receive has to wait: a request that
  // is there by the time it is read, as most are, costs no system call for it.
  void set_receive_timeout(std::chrono::milliseconds timeout) {
    timeout_ = std::max(timeout, std::chrono::milliseconds(0));
  }

  int fd() const { return socket_.get(); }

 private:
  Fd socket_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds timeout_on_socket_{0};  // an accepted socket has none
};

// The client's first message: tag `Request` and the library file.
struct DescriptorMessage {
  MessageTag tag;
  Fd fd;  // not valid when the message brought no descriptor
};

// Reads it: one receive of up to 256 bytes expecting one descriptor.
// "Unexpected message length when receiving file descriptor" unless exactly
// 1 byte came; "Unknown message tag: N".
Result<DescriptorMessage> read_descriptor_message(Connection& connection);

// The client's answer to New: a tag and, in the 9-byte form, an offset.
struct ResultMessage {
  MessageTag tag;
  std::optional<std::uint64_t> reloc_list_offset;
};

// Reads it: one receive of up to 256 bytes, no descriptor taken.
// "Unexpected message length (N) when receiving tag" unless 1 or 9 bytes
// came; "Unknown message tag: N".
Result<ResultMessage> read_result_message(Connection& connection);

}  // namespace velmora::connection::socket
