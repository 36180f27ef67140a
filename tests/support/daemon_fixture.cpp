/*
 * Gives a test one daemon and the library descriptors it opened, and releases both in TearDown.
 * start has to come before wait_for_statistics, which uses the daemon that start creates.
 */
#include "support/daemon_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/sandbox.hpp"

namespace velmora::test {

void DaemonFixture::start(const std::string& config, DaemonProcess::Options options) {
  write_file(kConfigPath, config);
  daemon_ = std::make_unique<DaemonProcess>(options);
  // A failed ASSERT leaves only this function; the test body goes on unless it checks
  // HasFatalFailure.
  ASSERT_TRUE(daemon_->wait_until_serving());
}

int DaemonFixture::library(const std::string& name) {
  const std::string path = scratch_library(name, "library " + name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  libraries_.push_back(fd);
  return fd;
}

std::string DaemonFixture::wait_for_statistics(const std::function<bool(const std::string&)>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string line = daemon_->statistics();
  // On timeout the last line is returned all the same, so callers must check it again.
  while (!done(line) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    line = daemon_->statistics();
  }
  return line;
}

void DaemonFixture::TearDown() {
  daemon_.reset();
  for (int fd : libraries_) ::close(fd);
}

}  // namespace velmora::test
