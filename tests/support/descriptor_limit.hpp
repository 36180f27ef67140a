// Makes descriptor allocation fail, for tests of what happens when the
// process has no descriptor left.
#pragma once

#include <sys/resource.h>

namespace velmora::test {

// Lowers the soft RLIMIT_NOFILE to 0 for its lifetime: every call that would
// open a descriptor fails with EMFILE; open descriptors stay usable.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace velmora::test
