// A private mount namespace in which the real daemon can run on its fixed
// paths: a fresh tmpfs on /run, a writable overlay on /etc and an empty tmpfs
// on /etc/kestrune, all gone when the test process ends. The host's /run and
// /etc are never touched, and nothing the machine keeps in /etc/kestrune is
// seen.
//
// Run by root, the sandbox has every user of the machine. Run by anyone else
// where the kernel allows it, the process first enters a user namespace of
// its own in which it is uid 0: the daemon and its root clients work as
// with root, but no other uid exists there (an unprivileged user namespace
// maps the caller's uid alone), so tests that need uid 65534 skip.
#pragma once

#include <string>

namespace velmora::test {

// Enters the sandbox for the rest of this process. Returns an empty string
// on success, else why it cannot be had (no namespaces, ...): the caller
// skips with that reason. Call before the process starts threads (a user
// namespace can be entered only by a process that has one thread).
std::string enter_sandbox();

// Whether users other than root exist in the sandbox (it was entered by
// real root): empty, else why not.
std::string sandbox_lacks_other_users();

// A scratch directory on the sandbox's /run (a tmpfs, exec allowed) that
// every user may write to (mode 01777), for library files and the like.
const std::string& sandbox_scratch();

// Writes `contents` to `path`, creating parent directories.
void write_file(const std::string& path, const std::string& contents);

// Writes a library file `name` into the scratch directory, readable by every
// user (0644); its path.
std::string scratch_library(const std::string& name, const std::string& contents);

}  // namespace velmora::test

// Skips the current test unless the sandbox could be entered.
#define VELMORA_REQUIRE_SANDBOX()                                          \
  do {                                                                     \
    std::string velmora_why_ = ::velmora::test::enter_sandbox();           \
    if (!velmora_why_.empty()) GTEST_SKIP() << velmora_why_;               \
  } while (0)

// Skips the current test unless uid 65534 exists in the sandbox.
#define VELMORA_REQUIRE_OTHER_USERS()                                      \
  do {                                                                     \
    std::string velmora_why_ = ::velmora::test::sandbox_lacks_other_users(); \
    if (!velmora_why_.empty()) GTEST_SKIP() << velmora_why_;               \
  } while (0)
