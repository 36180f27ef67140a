// vrel_cached: serves prepared copies of shared libraries over /run/vrel_cache.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.hpp"
#include "connection/server.hpp"
#include "log.hpp"

namespace {

constexpr const char* kConfigPath = "/etc/kestrune/vrel_cached.conf";

}  // namespace

int main() {
  using namespace velmora;

  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> warnings;
  auto filter = log::Filter::parse(log::filter_text_from_env(std::getenv("VELMORA_LOG")), &warnings);
  for (const auto& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  log::install(std::move(filter));

  Config config;
  if (auto read = read_config_file(kConfigPath)) {
    config = *read;
  } else {
    VELMORA_LOG(log::Level::Warn, "Velmora",
                std::string("Could not read config file ") + kConfigPath + ": " + read.error().message());
  }

  auto served = connection::start_server(config, connection::kSocketPath);
  if (!served) {
    std::string report = "Error: " + served.error().diagnostic() + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
