// Root inside a user namespace, for tests that need uid 0 but not the
// machine's root.
#pragma once

#include <string>

namespace velmora::test {

// Whether this process is uid 0 of the machine's initial user namespace,
// where every uid exists.
bool is_real_root();

// Unless this process has uid 0 already, makes it uid and gid 0 of a user
// namespace of its own, mapped to its own uid and gid (the only ones that
// exist there), with `extra_flags` (say CLONE_NEWNS) unshared at the same
// time. Empty on success, else why not. Only a process with a single thread
// can do it, and for the rest of its life no other uid exists for it: run
// such tests each in a process of its own, as ctest does.
std::string become_namespace_root(int extra_flags = 0);

}  // namespace velmora::test
