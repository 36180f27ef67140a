// Running a piece of a test as another user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::test {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that has dropped its groups and switched to
// uid and gid 65534. `body` returns an empty string when every check in it
// held, else what failed (with the errno text where a call failed). Returns
// the same: empty, what `body` reported, or what went wrong around it (the
// switch of user, with its errno, or how the child ended).
std::string as_nobody(const std::function<std::string()>& body);

// "WHAT: strerror(errno)", for a body's report of a failed call.
std::string failed_call(const std::string& what);

}  // namespace velmora::test
