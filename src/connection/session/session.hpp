// handle_connection: the daemon's whole one-request dialogue with a client.
//
//   Request -> Found | NoFile
//   Request -> New -> InitSuccessful(offset) | InitFailed
//
// Only a root client (SO_PEERCRED uid 0) that wins the claim of an unfilled
// entry receives New; everyone else gets Found or NoFile. A client that is
// not root never changes the index: it finds a copy, or waits behind the
// filling of one, or is answered NoFile. A filling that does not end in a
// sealed copy (InitFailed, a failed or timed-out read, a bad or unexpected
// answer, InitSuccessful without an offset, a failed sealing) makes the
// entry Invalid and takes it out of the index: its module file is never
// handed out again, and the next root client gets a fresh, empty one.
#pragma once

#include <chrono>

#include "cache/cache.hpp"
#include "connection/socket/connection.hpp"
#include "connection/session/taken_reply.hpp"
#include "connection/session/user_limit.hpp"
#include "error.hpp"
#include "preparation/preparation.hpp"
#include "statistics.hpp"

namespace velmora::connection {

// How long an initializing client may take to answer New.
inline constexpr std::chrono::milliseconds kResultTimeout{std::chrono::seconds(30)};
// How long a client may take to send its Request, from the session's start.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(10)};

struct SessionOptions {
  // Bounds the one read of the initializing client's answer to New; when it
  // runs out, the session fails with the read's error (EAGAIN) and the
  // entry is given up like that of any failed filling. Zero leaves the read
  // unbounded.
  std::chrono::milliseconds result_timeout = kResultTimeout;
  // Bounds the first read, of the Request; running out of time fails it
  // like any other failed read ("Received invalid request", the read's
  // error as its cause). Zero leaves the read unbounded.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // Where the session counts its Found and NoFile replies and a root
  // client's failed filling; none: not counted.
  Counters* counters = nullptr;
  // The connection's place in its user's count, given back before the
  // connection is closed: at once for root, and for anyone else once the
  // peer has taken the reply or closed (see taken_reply.hpp). None: nothing
  // to give back.
  UserLimit::Slot* slot = nullptr;
  // Where a counted slot waits with its connection for the reply to be
  // taken, so that this session's thread can end; none: the session waits
  // itself before it returns.
  UnreadReplies* unread_replies = nullptr;
  // Told of a request that found no copy, for a library that the daemon
  // may prepare itself; none: nobody is told.
  preparation::Preparation* preparation = nullptr;
};

// Serves one request. By the time it returns, the client's descriptor is
// closed, the share released, and the slot given back and the connection
// shut down and closed, or both handed to `unread_replies` to be so once
// the peer has taken its reply.
Result<void> handle_connection(socket::Connection connection, cache::SharedCache cache,
                               SessionOptions options = {});

}  // namespace velmora::connection
