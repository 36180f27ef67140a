#include "support/held_by.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace velmora::test {

HeldBy::HeldBy(uid_t uid, const std::function<int()>& setup) {
  int ready[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    if (const int failed = setup()) ::_exit(failed);
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(102);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  ready_ = Fd(ready[0]);
  done_ = Fd(done[1]);
}

bool HeldBy::ready() {
  char byte = 0;
  return ready_ && ::read(ready_.get(), &byte, 1) == 1;
}

int HeldBy::release() {
  if (pid_ <= 0) return -1;
  done_.reset();
  ready_.reset();
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  return status;
}

}  // namespace velmora::test
