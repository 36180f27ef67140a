// The capability bounding set that a systemd unit file gives its service.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

// The capabilities that the unit's last CapabilityBoundingSet= line leaves
// (names as in capabilities(7), "~" for all but those; an empty value leaves
// none), as numbers. Throws std::runtime_error for a file without such a
// line or a name it does not know.
std::vector<int> unit_capability_bounding_set(const std::string& unit_path);

}  // namespace velmora::test
