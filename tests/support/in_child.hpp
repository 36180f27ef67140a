// Running part of a test in a forked child, so that what it loads or maps
// stays there.
#pragma once

#include <functional>
#include <string>

namespace velmora::test {

// Runs `body` in a forked child; what it returned ("" when every check in it
// held), with the child's status added when it did not end with 0.
std::string in_child(const std::function<std::string()>& body);

}  // namespace velmora::test
