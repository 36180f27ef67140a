// What systemd hands the daemon at start, and what the daemon tells it.
//
// Socket activation: systemd passes the listening socket as descriptor 3
// with LISTEN_PID (the receiving process) and LISTEN_FDS (how many). Readiness:
// the datagram "READY=1" (after "RELOADING=1" when a reload ends) to the
// socket named by NOTIFY_SOCKET (a path, or an abstract address written with
// a leading "@"). Both read the environment; without the variables nothing
// happens.
#pragma once

#include <optional>
#include <string_view>

#include "error.hpp"
#include "fd.hpp"

namespace velmora::connection {

// The listening socket that systemd passed to this very process, when
// LISTEN_PID is its pid and LISTEN_FDS is 1; the LISTEN_* variables are then
// unset. Nothing when the variables are absent, LISTEN_PID names another
// process, or LISTEN_FDS is 0. Fails when descriptor 3 is no listening Unix
// stream socket, or LISTEN_FDS is anything else.
Result<std::optional<Fd>> inherited_listener();

// Sends `state` (e.g. "READY=1", "RELOADING=1") when NOTIFY_SOCKET is set;
// does nothing otherwise.
Result<void> notify(std::string_view state);

// notify("READY=1").
Result<void> notify_ready();

}  // namespace velmora::connection
