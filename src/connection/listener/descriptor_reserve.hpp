// DescriptorReserve: one descriptor held back so that the listener can
// still take a connection off the queue, and close it, when the process has
// no descriptor left.
//
//   DescriptorReserve reserve(open_descriptor_reserve());
//   reserve.give_up();   // frees a descriptor for accept4
//   ...                  // accept and close the waiting connection
//   reserve.take();      // holds one again, if one is free
#pragma once

#include "fd.hpp"

namespace velmora::connection {

// A descriptor to hold back for a shortage (of /dev/null); invalid on failure.
Fd open_descriptor_reserve();

class DescriptorReserve {
 public:
  // Holds `held`, or opens a reserve when it is invalid.
  explicit DescriptorReserve(Fd held) : held_(std::move(held)) { take(); }

  bool held() const { return held_.valid(); }
  // Opens the reserve again if it is not held; a failure leaves it so.
  void take() {
    if (!held_) held_ = open_descriptor_reserve();
  }
  void give_up() { held_.reset(); }

 private:
  Fd held_;
};

}  // namespace velmora::connection
