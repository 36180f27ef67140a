// What systemd hands the daemon at start, and what the daemon tells it.
//
// Socket activation: systemd passes the listening socket as descriptor 3
// with LISTEN_PID (the receiving process) and LISTEN_FDS (how many). Readiness:
// the datagram "READY=1" (after "RELOADING=1" when a reload ends) to the
// socket named by NOTIFY_SOCKET (an absolute path, or an abstract address
// written with a leading "@", whose name may fill all 108 bytes of
// sun_path). Both read the environment; without the variables nothing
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
// does nothing otherwise. A relative path is not used: it fails with
// "NOTIFY_SOCKET=NAME is neither an absolute path nor an abstract name",
// which the caller logs as a warning.
Result<void> notify(std::string_view state);

// Whether systemd started this process as a service: INVOCATION_ID (set
// for every unit's processes) or NOTIFY_SOCKET is in the environment.
bool started_by_systemd();

// notify(state), a failure logged as the warning "Could not notify systemd:
// " + the reason; the daemon goes on either way.
void tell_systemd(std::string_view state);

}  // namespace velmora::connection
