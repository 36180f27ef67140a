#include "connection/listener/acceptor.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "connection/log_limits/quiet_warning.hpp"
#include "error.hpp"

namespace velmora::connection {
namespace {

// Connections accepted in a row before the listener looks at its signals.
constexpr int kAcceptsPerPoll = 64;
constexpr auto kAllocationPause = std::chrono::milliseconds(10);

void pause_accepting() { std::this_thread::sleep_for(kAllocationPause); }

}  // namespace

Acceptor::Acceptor(int listener, Fd reserve, Counters& counters, int signals, SignalHandler on_signal)
    : listener_(listener),
      reserve_(std::move(reserve)),
      counters_(counters),
      signals_(signals),
      on_signal_(std::move(on_signal)) {}

Fd Acceptor::next() {
  for (;;) {
    // accept4 takes a descriptor before it looks at the queue, so during a
    // shortage it fails at once even with no connection waiting: wait for
    // one first, without a descriptor.
    if (short_of_descriptors_ || must_wait_) {
      if (!wait_for_a_connection()) {
        pause_accepting();
        continue;
      }
      must_wait_ = false;
      accepted_in_a_row_ = 0;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      short_of_descriptors_ = false;
      reserve_.take();
      if (++accepted_in_a_row_ >= kAcceptsPerPoll) must_wait_ = true;
      counters_.connections.fetch_add(1, std::memory_order_relaxed);
      return Fd(client);
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      must_wait_ = true;  // the queue is empty
      continue;
    }
    if (error == EINTR) continue;
    note_failure(error);
    if (error == EMFILE || error == ENFILE) {
      // The second failure in a row, with a connection known to be
      // waiting: the shortage is real, so that connection is turned away.
      if (short_of_descriptors_) close_the_waiting_connection();
      short_of_descriptors_ = true;
    } else if (error == ENOBUFS || error == ENOMEM) {
      pause_accepting();
    }
  }
}

void Acceptor::note_failure(int error) noexcept {
  if (failures_.allow(LogThrottle::Clock::now()))
    warn_quietly([&] { return "Client connection failed: " + Error::from_errno(error).message(); });
}

// Whether a connection is waiting now; false only when poll failed. Signals
// that arrive meanwhile are handled.
bool Acceptor::wait_for_a_connection() {
  pollfd watched[] = {{listener_, POLLIN, 0}, {signals_, POLLIN, 0}};
  const nfds_t count = signals_ >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 2 && watched[1].revents != 0) take_signals();
    if (watched[0].revents != 0) return (watched[0].revents & POLLIN) != 0;
  }
}

// Takes every signal waiting on the signalfd and hands each to the handler.
// Like every other line the listener makes, what a handler cannot do for
// want of memory is left out rather than let the listener end.
void Acceptor::take_signals() {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(signals_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      if (on_signal_) {
        try {
          on_signal_(static_cast<int>(info.ssi_signo));
        } catch (...) {
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Accepts the connection that is waiting (only this thread accepts, so it is
// still there) with the reserve given up, and closes it: its client reads the
// end of the stream at once and loads its library the ordinary way.
void Acceptor::close_the_waiting_connection() {
  reserve_.give_up();
  Fd turned_away(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  if (turned_away) {
    counters_.connections.fetch_add(1, std::memory_order_relaxed);
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    note_failure(errno);
  }
  turned_away.reset();
  reserve_.take();
  // A client thread took the freed descriptor: without a reserve the
  // waiting connection cannot be taken off the queue, and polling for it
  // would return at once, so the next attempt waits a little.
  if (!reserve_.held()) pause_accepting();
}

}  // namespace velmora::connection
