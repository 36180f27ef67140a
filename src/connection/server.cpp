#include "connection/server.hpp"

namespace velmora::connection {

Result<void> start_server(Config, const std::string&) { return fail("not implemented"); }

}  // namespace velmora::connection
