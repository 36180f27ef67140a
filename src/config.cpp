#include "config.hpp"

namespace velmora {

Result<Config> parse_config(std::string_view) { return fail("not implemented"); }
Result<Config> read_config_file(const char*) { return fail("not implemented"); }

}  // namespace velmora
