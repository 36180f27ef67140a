// The capability bounding set and the ambient capabilities that a systemd
// unit file gives its service.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

// The capabilities that the unit's last CapabilityBoundingSet= line leaves
// (names as in capabilities(7), "~" for all but those; an empty value leaves
// none), as numbers. Throws std::runtime_error for a file without such a
// line or a name it does not know.
std::vector<int> unit_capability_bounding_set(const std::string& unit_path);

// The capabilities that the unit's last AmbientCapabilities= line names, as
// numbers; none when it has no such line. Throws std::runtime_error for a
// name it does not know.
std::vector<int> unit_ambient_capabilities(const std::string& unit_path);

// `capabilities` as this machine can give them: where this process's own
// bounding set lacks CAP_SYS_RESOURCE (a container that withholds it),
// CAP_SYS_ADMIN stands in for it, which the kernel's count of descriptors
// in flight lets through all the same.
std::vector<int> grantable_here(std::vector<int> capabilities);

}  // namespace velmora::test
