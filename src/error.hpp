// Error values and results.
//
// Every operation that can fail returns a Result<T>: the value, or an Error
// that holds a message and optionally the error it was built around:
//
//   Result<Fd> open_config(const char* path) {
//     int fd = ::open(path, O_RDONLY | O_CLOEXEC);
//     if (fd < 0) return std::unexpected(Error::last_os_error());
//     return Fd(fd);
//   }
//
// The one-line form (message()) shows only the outermost text; causes are kept
// for the diagnostic form (diagnostic()), which the exit report prints.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A system error: "No such file or directory (os error 2)".
  static Error from_errno(int code);
  // from_errno(errno), read at once.
  static Error last_os_error();

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The error number of a system error, absent for every other error.
  std::optional<int> os_error() const { return os_error_; }

  // The form for the exit report: a system error shows its number, the name
  // of its kind and the system's text; other errors show their message and
  // their chain of causes.
  std::string diagnostic() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> os_error_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failure of a Result-returning call, ready to return.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno() { return std::unexpected(Error::last_os_error()); }

}  // namespace velmora

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value (nothing for Result<void>).
#define VELMORA_TRY(expr)                                              \
  ({                                                                   \
    auto&& velmora_try_result_ = (expr);                               \
    if (!velmora_try_result_)                                          \
      return std::unexpected(std::move(velmora_try_result_).error());  \
    std::move(velmora_try_result_).value();                            \
  })

namespace velmora {

// An internal fault: a broken invariant of the daemon itself, never a
// condition of its input. Thrown, not returned; it ends the client thread in
// which it happens and poisons the locks that thread held exclusively.
class Fault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace velmora

#define VELMORA_CHECK(condition, what)                 \
  do {                                                 \
    if (!(condition)) throw ::velmora::Fault(what);    \
  } while (0)
