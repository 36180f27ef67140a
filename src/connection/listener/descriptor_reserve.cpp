#include "connection/listener/descriptor_reserve.hpp"

#include <fcntl.h>

namespace velmora::connection {

Fd open_descriptor_reserve() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace velmora::connection
