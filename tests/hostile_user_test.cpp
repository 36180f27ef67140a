// The real vrel_cached against a hostile local user, in its sandbox: what
// one user does must never stop the daemon from starting, from handing
// descriptors to root and other users, or from answering while it logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "support/as_nobody.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigPath = "/etc/kestrune/vrel_cached.conf";
constexpr const char* kLockPath = "/run/vrel_cache.lock";

class HostileUser : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    VELMORA_REQUIRE_OTHER_USERS();
  }

  void start(const std::string& config = "", DaemonProcess::Options options = {}) {
    write_file(kConfigPath, config);
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

// What uid 65534 gets when it opens the lock file for reading, the way that
// sufficed to hold it: empty when the open failed with EACCES.
std::string nobody_cannot_open_the_lock() {
  return as_nobody([] {
    int fd = ::open(kLockPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return std::string("uid 65534 opened the lock file");
    }
    return errno == EACCES ? std::string() : failed_call("open of the lock file");
  });
}

// The lock file is root's alone, and an earlier version's 0644 file that
// uid 65534 holds locked is replaced: the daemon started meanwhile gets the
// lock and serves, and so does the one after it.
TEST_F(HostileUser, NobodyCanNeitherTakeNorKeepTheLock) {
  // Written by a daemon that has died since.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  write_file(kLockPath, std::to_string(dead) + "\n");
  ASSERT_EQ(::chmod(kLockPath, 0644), 0);
  int holding[2], release[2];
  ASSERT_EQ(::pipe2(holding, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(holding[0]);
    ::close(release[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    int fd = ::open(kLockPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(101);
    char byte = 'h';
    if (::write(holding[1], &byte, 1) != 1) ::_exit(102);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(holding[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(holding[0], &byte, 1), 1) << "uid 65534 could not lock the old 0644 file";

  start();
  struct stat status {};
  ASSERT_EQ(::lstat(kLockPath, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(nobody_cannot_open_the_lock(), "");

  // The next daemon, started while uid 65534 still holds the old file and
  // tries the new one, gets the lock too.
  daemon_.reset();
  EXPECT_EQ(nobody_cannot_open_the_lock(), "");
  start();
  EXPECT_EQ(daemon_->stderr_text(), "");

  ::close(release[1]);
  ::close(holding[0]);
  int exit_status = 0;
  ::waitpid(holder, &exit_status, 0);
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace velmora::test
