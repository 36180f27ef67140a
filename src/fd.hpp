// Fd: the one owner of a file descriptor.
//
// Move-only; closes what it holds when destroyed, reset or assigned over.
// Borrowed descriptors travel as plain int; nothing but an Fd closes one.
//
//   Fd file(::memfd_create("backing_file", MFD_ALLOW_SEALING));
//   if (!file) return fail_errno();
//   use(file.get());
#pragma once

#include <utility>

namespace velmora {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (never retried on EINTR) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace velmora
