#include "connection/session/response.hpp"

#include <array>
#include <type_traits>

namespace velmora::connection {

using socket::Message;
using socket::MessageTag;

socket::Message Response::message() const {
  return std::visit(
      [](const auto& reply) -> Message {
        using Reply = std::decay_t<decltype(reply)>;
        if constexpr (std::is_same_v<Reply, New>) {
          const std::uint8_t data[] = {static_cast<std::uint8_t>(MessageTag::New)};
          const int fds[] = {reply.fd};
          return Message::create(data, fds);
        } else if constexpr (std::is_same_v<Reply, Found>) {
          // The tag, then the offset in little-endian order.
          std::array<std::uint8_t, 9> data{static_cast<std::uint8_t>(MessageTag::Found)};
          for (std::size_t i = 0; i < 8; ++i)
            data[1 + i] = static_cast<std::uint8_t>(reply.reloc_list_offset >> (8 * i));
          const int fds[] = {reply.fd};
          return Message::create(data, fds);
        } else {
          const std::uint8_t data[] = {static_cast<std::uint8_t>(MessageTag::NoFile)};
          return Message::create(data, {});
        }
      },
      value_);
}

Result<void> Response::send(socket::Connection& connection) const {
  // The descriptor is only read: the client gets its own copy and the
  // daemon's stays open.
  return connection.send(message());
}

}  // namespace velmora::connection
