/*
 * Finds a setting in a unit file by its key, splits the value into words and turns each capability
 * name into its number through one table. The bounding set may also be written as an exclusion,
 * which is resolved against that same table. A separate step adapts a finished list of numbers to
 * what the running process may hold.
 */
#include "support/unit_capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmora::test {
namespace {

// capabilities(7), by number.
constexpr std::string_view kNames[] = {
    "CAP_CHOWN",          "CAP_DAC_OVERRIDE",    "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",         "CAP_KILL",            "CAP_SETGID",          "CAP_SETUID",
    "CAP_SETPCAP",        "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",      "CAP_NET_RAW",         "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",      "CAP_SYS_ADMIN",       "CAP_SYS_BOOT",        "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",   "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
    "CAP_LEASE",          "CAP_AUDIT_WRITE",     "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",   "CAP_MAC_ADMIN",       "CAP_SYSLOG",          "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",      "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

// The position in the table is the number, so its entries must stay in kernel order without gaps:
// CAP_CHOWN gives 0 and CAP_KILL gives 5.
int number_of(const std::string& name) {
  auto found = std::find(std::begin(kNames), std::end(kNames), name);
  if (found == std::end(kNames)) throw std::runtime_error("unknown capability " + name);
  return static_cast<int>(found - std::begin(kNames));
}

// The value of the unit's last line that starts with `key`, if any.
std::optional<std::string> last_value(const std::string& unit_path, std::string_view key) {
  std::ifstream unit(unit_path);
  std::optional<std::string> value;
  // A later line replaces an earlier one, even with an empty value, and the key must stand at the
  // very start of the line.
  for (std::string line; std::getline(unit, line);)
    if (line.starts_with(key)) value = line.substr(key.size());
  return value;
}

}  // namespace

std::vector<int> unit_capability_bounding_set(const std::string& unit_path) {
  const std::optional<std::string> value = last_value(unit_path, "CapabilityBoundingSet=");
  if (!value) throw std::runtime_error(unit_path + " has no CapabilityBoundingSet= line");

  std::istringstream words(*value);
  bool inverted = false;
  std::vector<int> named;
  for (std::string word; words >> word;) {
    // One "~" inverts the whole list: "~CAP_CHOWN CAP_KILL" names 0 and 5 and leaves the other 39
    // of the table's 41. A "~" standing alone names nothing, so the full table remains.
    if (word.starts_with("~")) {
      inverted = true;
      word.erase(0, 1);
    }
    if (!word.empty()) named.push_back(number_of(word));
  }
  if (!inverted) return named;
  std::vector<int> rest;
  for (int n = 0; n < static_cast<int>(std::size(kNames)); ++n)
    if (std::find(named.begin(), named.end(), n) == named.end()) rest.push_back(n);
  return rest;
}

std::vector<int> grantable_here(std::vector<int> capabilities) {
  // The call returns 1 only when the capability is in the bounding set; 0 or an error leads to the
  // replacement, which keeps the list's length and order.
  if (::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1) return capabilities;
  for (int& capability : capabilities)
    if (capability == CAP_SYS_RESOURCE) capability = CAP_SYS_ADMIN;
  return capabilities;
}

std::vector<int> unit_ambient_capabilities(const std::string& unit_path) {
  // A missing line reads as an empty value here, while the bounding set throws for it.
  std::istringstream words(last_value(unit_path, "AmbientCapabilities=").value_or(""));
  std::vector<int> named;
  for (std::string word; words >> word;) named.push_back(number_of(word));
  return named;
}

}  // namespace velmora::test
