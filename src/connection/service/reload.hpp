// reload_config: what SIGHUP does. The listener reads the signal from its
// signalfd and calls it on its own thread, so that no session sees EINTR and
// no thread is started for it.
//
//   ReloadSource source{.path = kConfigPath, .running = config};
//   reload_config(source, *cache, users);   // on each SIGHUP
//
// The file is read whole; every setting it holds replaces the running one at
// once, and a setting it leaves out goes back to its default, exactly as if
// the daemon had started with it. The cache evicts down to shrunk limits in
// least-recently-used order and keeps every copy within them;
// max_copy_age and max_connections_per_user apply from the next lookup and
// the next connection; `prepare` and prepare_min_size go to the
// preparation, which scans the new list. A file that does not read (missing, unreadable,
// invalid) changes nothing. systemd hears "RELOADING=1" before and
// "READY=1" after, so that the unit shows as reloading meanwhile.
#pragma once

#include <string>

#include "cache/cache.hpp"
#include "config.hpp"
#include "connection/session/user_limit.hpp"
#include "lock.hpp"
#include "preparation/preparation.hpp"

namespace velmora::connection {

// The running configuration and the file that it came from.
struct ReloadSource {
  std::string path;
  Config running;
  // Told of each reloaded configuration; none: the daemon prepares nothing.
  preparation::Preparation* preparation = nullptr;
};

// Applies the file at `source.path` and logs what changed, the info line
// whatever the filter (the operator asked for it):
//   info  "Reloaded config file PATH: max_cache_entries 512 -> 2 (3 entries evicted)"
//   info  "Reloaded config file PATH: nothing changed"
//   error "Could not reload config file PATH: REASON; keeping the running configuration"
// A setting without limit shows as "none".
void reload_config(ReloadSource& source, Mutex<cache::Cache>& cache, UserLimit& users);

// The changed settings, "name before -> after" joined by ", "; empty when
// the two are the same.
std::string describe_changes(const Config& before, const Config& after);

}  // namespace velmora::connection
