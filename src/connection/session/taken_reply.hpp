// wait_until_reply_taken: how a session that is not root's holds on to its
// slot while its reply is still in flight.
//
//   wait_until_reply_taken(connection.fd());   // then give the slot back, then close
//
// A reply sent but not yet received stays in the socket's send queue
// (SIOCOUTQ counts it), and the descriptor it carries is charged to the
// daemon's user until then. The queue empties when the peer reads the reply
// or closes its end; closing ours would not: the reply would stay in flight
// with nothing left to count it.
#pragma once

namespace velmora::connection {

// Returns once nothing sent on `socket` is left unread (or the queue cannot
// be read), looking at it with a pause between looks that grows from 1 ms to
// 250 ms: a client that reads its reply at once is let go at once.
// There is no time limit: the caller's slot is what bounds such waits.
void wait_until_reply_taken(int socket) noexcept;

}  // namespace velmora::connection
