/*
 * Reads the config file again, passes the result to the cache, the per-user limit and the
 * preparation in turn, and logs the differences. These are found by comparing each setting's
 * printed form before and after. source.running carries over between reloads as the base of that
 * comparison, and only a successful read replaces it.
 */
#include "connection/service/reload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection/service/systemd.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

template <typename Number>
std::string shown(const std::optional<Number>& value) {
  return value ? std::to_string(*value) : "none";
}

// The list as the file writes it: ["/a/*.so", "/b"], or [] when empty.
std::string globs(const std::vector<std::string>& list) {
  std::string text = "[";
  // A size above 1 means an item already follows the "[": for /a and /b the size is 1, then 5, so
  // only /b gets the comma.
  for (const auto& glob : list) text += (text.size() > 1 ? ", \"" : "\"") + glob + "\"";
  return text + "]";
}

}  // namespace

std::string describe_changes(const Config& before, const Config& after) {
  std::string changes;
  auto note = [&](const char* name, const std::string& old_value, const std::string& new_value) {
    // Texts are compared, so the same globs in another order count as a change.
    if (old_value == new_value) return;
    if (!changes.empty()) changes += ", ";
    changes += std::string(name) + " " + old_value + " -> " + new_value;
  };
  note("max_cache_size", shown(before.max_cache_size), shown(after.max_cache_size));
  note("max_cache_entries", shown(before.max_cache_entries), shown(after.max_cache_entries));
  // An absent per-user limit is the default one, so only the value counts.
  note("max_connections_per_user",
       std::to_string(before.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser)),
       std::to_string(after.max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser)));
  note("max_copy_age", shown(before.max_copy_age), shown(after.max_copy_age));
  note("prepare", globs(before.prepare), globs(after.prepare));
  note("prepare_min_size", shown(before.prepare_min_size), shown(after.prepare_min_size));
  return changes;
}

void reload_config(ReloadSource& source, Mutex<cache::Cache>& cache, UserLimit& users) {
  tell_systemd("RELOADING=1");
  Result<Config> read = read_config_file(source.path.c_str());
  if (!read) {
    VELMORA_LOG(log::Level::Error, "Velmora",
                "Could not reload config file " + source.path + ": " + read.error().message() +
                    "; keeping the running configuration");
  } else {
    // Must come before source.running is overwritten below, or both sides would be equal.
    std::string changes = describe_changes(source.running, *read);
    // The cache's lock lasts for this statement only, so the steps below run without it.
    std::size_t evicted = cache.lock()->reconfigure(*read);
    users.set_limit(read->max_connections_per_user.value_or(kDefaultMaxConnectionsPerUser));
    if (source.preparation) source.preparation->reconfigure(*read);
    source.running = *read;
    if (changes.empty()) changes = "nothing changed";
    if (evicted > 0)
      changes += " (" + std::to_string(evicted) + (evicted == 1 ? " entry" : " entries") + " evicted)";
    // Asked for by the operator, like the statistics: written whatever the
    // filter.
    log::write_always(log::Level::Info, "Velmora", "Reloaded config file " + source.path + ": " + changes);
  }
  // Reached after a failed read too, so the unit does not stay in the reloading state.
  tell_systemd("READY=1");
}

}  // namespace velmora::connection
