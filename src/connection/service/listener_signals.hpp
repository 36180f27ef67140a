// The signals that the listener reads from its signalfd: SIGUSR1 asks for
// the statistics line, SIGHUP for a reload. main blocks them before any
// thread exists and ThreadStacks starts every thread with them blocked, so
// no client read or send is ever cut short by one.
//
//   sigset_t signals = listener_signals();
//   ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#pragma once

#include <signal.h>

#include <array>

namespace velmora::connection {

inline constexpr std::array kListenerSignals = {SIGUSR1, SIGHUP};

inline sigset_t listener_signals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (int signal_number : kListenerSignals) ::sigaddset(&signals, signal_number);
  return signals;
}

}  // namespace velmora::connection
