// Clients of the real daemon for the end-to-end tests: root's filling, a
// request by another user, and reading the daemon's log.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora::test {

// Runs `body` in a child that has dropped to `uid`; its exit status (0 when
// every check in it held). Descriptors it needs are opened before, by root:
// the checkout may lie below a directory that only root can enter.
int as_user(uid_t uid, const std::function<int()>& body);

// 0 when a request for `library_fd` is answered Found with `offset` (and,
// when given, a copy that holds `contents`); else 10 (no answer), 11 (not
// Found), 12 (another offset) or 13 (other contents). The request has
// `timeout` (a generous 10 s unless given).
int found_with(int library_fd, std::uint64_t offset, const std::optional<std::string>& contents = std::nullopt,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Fills the daemon's copy of the library with `contents` as root.
::testing::AssertionResult fill_as_root(int library_fd, std::uint64_t offset, const std::string& contents);

// Sends the Request message with `library_fd` on `connection` (without
// SIGPIPE); whether it went out whole.
bool send_request(int connection, int library_fd);

// Opens `count` connections, each sending a Request for `library_fd` unless
// `silent`, and leaves them open and unread (in the caller, a HeldBy child);
// 0, or 101 when a connection fails. A connection closed unserved fails the
// send: the daemon's refusal, not the holder's failure.
int open_connections(int count, int library_fd, bool silent);

// A figure of /proc/PID/status ("Threads:", "VmRSS:"), or 0.
std::uint64_t status_figure(pid_t pid, const std::string& key);

// How often `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace velmora::test
