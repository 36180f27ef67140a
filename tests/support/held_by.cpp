#include "support/held_by.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace velmora::test {
namespace {

// The write ends of the done pipes of every child still held: a child
// forked later closes them, else the earlier child would never read the
// end of its pipe while the later one lives.
std::vector<int>& done_ends() {
  static std::vector<int> ends;
  return ends;
}

}  // namespace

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
    for (int end : done_ends()) ::close(end);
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
  done_ends().push_back(done[1]);
}

bool HeldBy::ready() {
  char byte = 0;
  return ready_ && ::read(ready_.get(), &byte, 1) == 1;
}

int HeldBy::release() {
  if (pid_ <= 0) return -1;
  std::erase(done_ends(), done_.get());
  done_.reset();
  ready_.reset();
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  return status;
}

}  // namespace velmora::test
