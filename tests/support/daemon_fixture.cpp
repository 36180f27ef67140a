/*
 * Runs a real daemon for a test: the configuration is written first, the process is then started
 * and waited for, and later calls ask it for statistics or open library files for it. The daemon
 * and the descriptors opened along the way are kept until TearDown, which ends them in that order.
 */
#include "support/daemon_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/sandbox.hpp"
#include "support/unit_capabilities.hpp"

namespace velmora::test {

// A failed assertion returns from this helper alone, so the test body carries on unless it checks
// for a fatal failure.
void DaemonFixture::start(const std::string& config, DaemonProcess::Options options) {
  write_file(kConfigPath, config);
  daemon_ = std::make_unique<DaemonProcess>(options);
  ASSERT_TRUE(daemon_->wait_until_serving());
}

void DaemonFixture::start_own(const std::string& config, DaemonProcess::Options options, bool without_capabilities) {
  const uid_t uid = own_daemon_uid();
  // Done while the daemon is not yet running, because under its own uid it has to create its
  // socket in /run.
  ASSERT_EQ(::chown("/run", uid, uid), 0) << std::strerror(errno);
  options.own_uid = uid;
  options.capability_bounding_set = grantable_here(unit_capability_bounding_set(VELMORA_SERVICE_UNIT));
  if (!without_capabilities)
    options.ambient_capabilities = grantable_here(unit_ambient_capabilities(VELMORA_SERVICE_UNIT));
  start(config, options);
}

int DaemonFixture::library(const std::string& name) {
  const std::string path = scratch_library(name, "library " + name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  libraries_.push_back(fd);
  return fd;
}

// On time-out the last line comes back though `done` rejected it, so callers check the result;
// `done` must also accept an empty string, which statistics() gives on its own time-out.
std::string DaemonFixture::wait_for_statistics(const std::function<bool(const std::string&)>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string line = daemon_->statistics();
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
