#include "cache/key.hpp"

namespace velmora::cache {

std::string to_string(const Key& key) {
  return "Key { dev: " + std::to_string(key.dev) + ", ino: " + std::to_string(key.ino) + " }";
}

}  // namespace velmora::cache

namespace {

// The finalizer of MurmurHash3: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Inode numbers of one device are often dense, and devices are few; mixing the
// device first and then folding in the inode keeps (dev, ino) and (ino, dev)
// apart and spreads neighbouring inodes over the whole range.
std::size_t std::hash<velmora::cache::Key>::operator()(
    const velmora::cache::Key& key) const noexcept {
  return static_cast<std::size_t>(mix(mix(key.dev) ^ (key.ino * 0x9e3779b97f4a7c15ULL)));
}
