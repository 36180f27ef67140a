// velmora_client for C++: a header-only wrapper over the C interface
// (<velmora/client.h>), so that no C++ type crosses the shared library's
// boundary. Needs C++17; link velmora_client::velmora_client_cxx.
//
// One call to request() makes one connection and one request for an open
// descriptor of a library file. The daemon answers in one of three ways:
//
//   Found   the sealed copy (a descriptor that the caller owns) and the
//           offset of its relocation list;
//   NoFile  nothing is handed out;
//   New     (root callers only) an empty module file to fill; the caller
//           writes its prepared copy into it and reports the outcome.
//
//   namespace vc = velmora::client;
//   auto reply = vc::request(library_fd);
//   if (!reply) { log(reply.error().message()); load_normally(); }
//   else if (auto* found = std::get_if<vc::Found>(&*reply)) {
//     map_copy(found->file.get(), found->reloc_list_offset);
//   } else if (auto* fresh = std::get_if<vc::New>(&*reply)) {
//     if (auto offset = prepare_into(fresh->module_file()))
//       (void)fresh->report_success(*offset);
//     else
//       (void)fresh->report_failure();
//   }
//
// Options::timeout bounds the whole request (connecting, sending, the
// reply), and again the whole of a report. Nothing here raises SIGPIPE, and
// every descriptor the library receives is close-on-exec.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <velmora/client.h>

namespace velmora::client {

inline constexpr std::string_view kDefaultSocketPath = VELMORA_DEFAULT_SOCKET_PATH;

// The default deadline of a request (see VELMORA_DEFAULT_DEADLINE_MS).
inline constexpr std::chrono::milliseconds kDefaultTimeout{VELMORA_DEFAULT_DEADLINE_MS};

// Why a call failed. code() is a system error code: the errno of a failed
// system call (ENOENT, ECONNREFUSED, ...), or one of
//   std::errc::protocol_error     the daemon's reply broke the wire format,
//                                 or its copy is not a sealed regular file,
//   std::errc::too_many_files_open  the reply's descriptor could not be
//                                 received (no descriptor left; or
//                                 too_many_files_open_in_system),
//   std::errc::connection_reset   the daemon closed the connection,
//   std::errc::timed_out          the deadline (Options::timeout) passed,
//   std::errc::invalid_argument   a bad argument (descriptor, options, ...).
// message() says what happened in full, for instance
// "connect /run/vrel_cache: No such file or directory".
class Error {
 public:
  Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}

  std::error_code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::error_code code_;
  std::string message_;
};

// A value or the Error that kept it from being made, in the manner of
// std::expected (which C++17 lacks): test it, then use * and -> or error().
template <typename T>
class [[nodiscard]] Result {
 public:
  // A value, or anything a value is made from (a Found for a Reply, say).
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  // Makes the value in place from `args`.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  // Replaces what is held with a value made from `value`.
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result& operator=(U&& value) {
    state_.template emplace<0>(std::forward<U>(value));
    return *this;
  }

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

namespace detail {
// The Error of a failed C call: its code and the thread's message.
inline Error failure(int rc) {
  return Error(std::error_code(rc < 0 ? -rc : EIO, std::system_category()), velmora_last_error());
}
}  // namespace detail

// The owner of one file descriptor: move-only, closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor and holds `fd` instead. Never retried: on
  // Linux the descriptor is gone even when close reports EINTR.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

struct Options {
  std::string socket_path{kDefaultSocketPath};
  // The deadline of a request as a whole, and of a report: negative for no
  // limit, zero for no waiting at all.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // None are defined yet.
  std::uint64_t flags = 0;
};

// A finished copy, sealed against every change (request() checks that):
// map `file` instead of the library.
struct Found {
  UniqueFd file;
  std::uint64_t reloc_list_offset = 0;
};

// No copy is handed out: load the library the ordinary way.
struct NoFile {};

// An empty module file that this caller, as the only one, may fill.
//
// When request() returns it, the module file is empty and its offset is 0:
// the library truncates and rewinds it first (the file's offset is shared
// with the daemon's own descriptor of it). Fill it with write(), pwrite(),
// copy_file_range() or the like: a shared writable mapping that is still in
// place when the report is made keeps the daemon from sealing the file.
//
// Report exactly once. A New that is destroyed without a report closes the
// connection, which the daemon treats as a failed filling. The module file
// stays open until the New is destroyed (or take_module_file() is called), so
// the caller can map the copy after a successful report.
class New {
 public:
  // Made by request() from the exchange and the received module file.
  New(velmora_fill* fill, UniqueFd module_file) : fill_(fill), module_file_(std::move(module_file)) {}
  New(New&& other) noexcept : fill_(std::exchange(other.fill_, nullptr)), module_file_(std::move(other.module_file_)) {}
  New& operator=(New&& other) noexcept {
    if (this != &other) {
      velmora_release(std::exchange(fill_, std::exchange(other.fill_, nullptr)));
      module_file_ = std::move(other.module_file_);
    }
    return *this;
  }
  New(const New&) = delete;
  New& operator=(const New&) = delete;
  ~New() { velmora_release(fill_); }

  // The module file, borrowed: do not close it.
  int module_file() const { return module_file_.get(); }
  // Hands the module file over to the caller.
  [[nodiscard]] UniqueFd take_module_file() { return std::move(module_file_); }

  // Reports that the module file holds the prepared copy, whose relocation
  // list starts at `reloc_list_offset`. Returns once the daemon has closed
  // the connection, which it does when it has sealed and stored the copy (or
  // failed to); it sends no answer, so success here means only that the
  // report was delivered and taken.
  Result<void> report_success(std::uint64_t reloc_list_offset) {
    if (!fill_) return already_reported();
    return ended(velmora_report_success(std::exchange(fill_, nullptr), reloc_list_offset));
  }
  // Reports that filling failed; the daemon drops the unfilled entry.
  Result<void> report_failure() {
    if (!fill_) return already_reported();
    return ended(velmora_report_failure(std::exchange(fill_, nullptr)));
  }
  // Whether a report has been attempted (a second one fails).
  bool reported() const { return fill_ == nullptr; }

 private:
  static Result<void> already_reported() {
    return Error(std::make_error_code(std::errc::invalid_argument), "the module file has already been reported on");
  }
  static Result<void> ended(int rc) {
    if (rc < 0) return detail::failure(rc);
    return {};
  }

  velmora_fill* fill_;
  UniqueFd module_file_;
};

using Reply = std::variant<Found, NoFile, New>;

// Connects to the daemon, sends one request for `library_fd` (which stays the
// caller's; the daemon gets a copy of it) and reads the reply. On any error
// every descriptor received so far is closed and the connection is gone.
inline Result<Reply> request(int library_fd, const Options& options = {}) {
  velmora_options c_options = VELMORA_OPTIONS_INIT;
  c_options.socket_path = options.socket_path.c_str();
  c_options.deadline_ms = options.timeout.count();
  c_options.flags = options.flags;
  velmora_reply reply = VELMORA_REPLY_INIT;
  if (int rc = velmora_request(library_fd, &c_options, &reply); rc < 0) return detail::failure(rc);
  UniqueFd file(reply.fd);
  switch (reply.kind) {
    case VELMORA_FOUND:
      return Result<Reply>(std::in_place, std::in_place_type<Found>, Found{std::move(file), reply.reloc_list_offset});
    case VELMORA_NEW:
      return Result<Reply>(std::in_place, std::in_place_type<New>, reply.fill, std::move(file));
    default:
      return Result<Reply>(std::in_place, std::in_place_type<NoFile>);
  }
}

}  // namespace velmora::client
