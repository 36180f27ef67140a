// Acceptor: the listener's side of accept4. It hands out the next accepted
// connection and deals with every failure itself, without spinning.
//
//   Acceptor acceptor(listener, std::move(reserve), counters, signals, on_signal);
//   for (;;) serve(acceptor.next());
//
// The listener is non-blocking: once its queue is empty (and at least every
// kAcceptsPerPoll connections) the acceptor waits for the socket and the
// signalfd together, and calls `on_signal` with the number of each signal it
// reads there. During a descriptor shortage it takes a waiting connection
// off the queue with the reserve descriptor and closes it at once.
#pragma once

#include <functional>

#include "connection/listener/descriptor_reserve.hpp"
#include "connection/log_limits/log_throttle.hpp"
#include "fd.hpp"
#include "statistics.hpp"

namespace velmora::connection {

class Acceptor {
 public:
  // Called on the listener's thread, never concurrently with next()'s caller.
  using SignalHandler = std::function<void(int signal_number)>;

  // `signals` is a non-blocking signalfd, or -1 for none.
  Acceptor(int listener, Fd reserve, Counters& counters, int signals, SignalHandler on_signal);

  // The next accepted connection, waiting for it as long as it takes.
  Fd next();

  // "Client connection failed: ..." at most once a second: the first
  // failure after a quiet second at once, the rest of a run when due.
  void note_failure(int error) noexcept;

 private:
  bool wait_for_a_connection();
  void take_signals();
  void close_the_waiting_connection();

  int listener_;
  DescriptorReserve reserve_;
  Counters& counters_;
  int signals_;
  SignalHandler on_signal_;
  LogThrottle failures_;
  bool short_of_descriptors_ = false;
  bool must_wait_ = false;
  int accepted_in_a_row_ = 0;
};

}  // namespace velmora::connection
