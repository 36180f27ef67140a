// A private mount namespace in which the real daemon can run on its fixed
// paths: a fresh tmpfs on /run and a writable overlay on /etc, both gone when
// the test process ends. The host's /run and /etc are never touched.
#pragma once

#include <string>

namespace velmora::test {

// Enters the sandbox for the rest of this process. Returns an empty string
// on success, else why it cannot be had (not root, no namespaces, ...): the
// caller skips with that reason. Call before the process starts threads.
std::string enter_sandbox();

// A scratch directory on the sandbox's /run (a tmpfs, exec allowed) that
// every user may write to (mode 01777), for library files and the like.
const std::string& sandbox_scratch();

// Writes `contents` to `path`, creating parent directories.
void write_file(const std::string& path, const std::string& contents);

}  // namespace velmora::test

// Skips the current test unless the sandbox could be entered.
#define VELMORA_REQUIRE_SANDBOX()                                          \
  do {                                                                     \
    std::string velmora_why_ = ::velmora::test::enter_sandbox();           \
    if (!velmora_why_.empty()) GTEST_SKIP() << velmora_why_;               \
  } while (0)
