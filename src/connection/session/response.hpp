// Response: the daemon's three replies, byte for byte.
//
//   New     02                           + the module file's descriptor
//   Found   03 <offset, 8 bytes LE>      + the cached copy's descriptor
//   NoFile  04                           (no descriptor)
//
// The descriptors are the daemon's own, borrowed from a cache entry; the
// client receives its own copies and the daemon's stay open.
#pragma once

#include <cstdint>
#include <variant>

#include "connection/socket/connection.hpp"
#include "error.hpp"

namespace velmora::connection {

class Response {
 public:
  struct New {
    int fd;
  };
  struct Found {
    int fd;
    std::uint64_t reloc_list_offset;
  };
  struct NoFile {};

  Response(New value) : value_(value) {}
  Response(Found value) : value_(value) {}
  Response(NoFile value) : value_(value) {}

  // The result of the one Connection::send that it makes.
  Result<void> send(socket::Connection& connection) const;

  socket::Message message() const;

  template <typename Reply>
  bool is() const {
    return std::holds_alternative<Reply>(value_);
  }

 private:
  std::variant<New, Found, NoFile> value_;
};

}  // namespace velmora::connection
