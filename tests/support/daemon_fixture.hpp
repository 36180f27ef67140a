// DaemonFixture: a test of the real daemon, in its sandbox, that starts it
// with a configuration of its own, hands it library files and waits on its
// statistics.
//
//   class UnderLoad : public DaemonFixture { ... };
//   TEST_F(UnderLoad, ...) {
//     start("max_connections_per_user = 4\n");
//     int library_fd = library("libflood.so");
//     wait_for_statistics([](const std::string& line) { return statistic(line, "sessions") == 0u; });
//   }
//
// SetUp is the test's own (the sandbox and the users it needs); TearDown
// stops the daemon and closes the library files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"

namespace velmora::test {

class DaemonFixture : public ::testing::Test {
 protected:
  // Writes `config` to the daemon's configuration file and starts the
  // daemon, ready to serve.
  void start(const std::string& config = "", DaemonProcess::Options options = {});

  // Starts the daemon as own_daemon_uid() with the unit's bounding set and,
  // unless `without_capabilities`, its ambient capabilities; the sandbox's
  // /run becomes its own, as the unit's is root's.
  void start_own(const std::string& config, DaemonProcess::Options options = {}, bool without_capabilities = false);

  // A world-readable library file called `name`, opened for reading; it is
  // closed when the test ends.
  int library(const std::string& name);

  // Waits (at most 20 s) until the statistics line satisfies `done`; the
  // last line read.
  std::string wait_for_statistics(const std::function<bool(const std::string&)>& done);

  void TearDown() override;

  std::unique_ptr<DaemonProcess> daemon_;
  std::vector<int> libraries_;
};

}  // namespace velmora::test
