// velmora_client: asks the vrel_cached daemon for a prepared copy of a library.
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
// Every wait (connecting, sending, the reply, the daemon's closing after a
// report) is bounded by Options::timeout. Nothing here raises SIGPIPE, and
// every descriptor the library receives is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <velmora/visibility.h>

namespace velmora::client {

inline constexpr std::string_view kDefaultSocketPath = "/run/vrel_cache";

// The default bound on each wait. A daemon holds its reply to a request while
// another process fills the same library (for up to its own 30 s bound); a
// loader that gives up after 5 s loads the library the ordinary way instead of
// stalling a program's start.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// Why a call failed. code() is a system error code: the errno of a failed
// system call (ENOENT, ECONNREFUSED, ...), or one of
//   std::errc::protocol_error     the daemon's reply broke the wire format,
//   std::errc::connection_reset   the daemon closed the connection,
//   std::errc::timed_out          a wait reached Options::timeout,
//   std::errc::invalid_argument   a bad argument (descriptor, time-out, ...).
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

template <typename T>
using Result = std::expected<T, Error>;

// The owner of one file descriptor: move-only, closes it when destroyed.
class VELMORA_CLIENT_API UniqueFd {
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
  // Closes the held descriptor and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Options {
  std::string socket_path{kDefaultSocketPath};
  // Bound on each wait; must be positive.
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// A finished, sealed copy: map `file` instead of the library.
struct Found {
  UniqueFd file;
  std::uint64_t reloc_list_offset = 0;
};

// No copy is handed out: load the library the ordinary way.
struct NoFile {};

// An empty module file that this caller, as the only one, may fill.
//
// When request() returns it, the module file is empty and its offset is 0.
// (The file's offset is shared with the daemon's own descriptor of it, and a
// module file whose earlier filling failed can be handed out again, so the
// library truncates and rewinds it first.) Fill it with write(), pwrite(),
// copy_file_range() or the like: a shared writable mapping that is still in
// place when the report is made keeps the daemon from sealing the file.
//
// Report exactly once. A New that is destroyed without a report closes the
// connection, which the daemon treats as a failed filling. The module file
// stays open until the New is destroyed (or take_module_file() is called), so
// the caller can map the copy after a successful report.
class VELMORA_CLIENT_API New {
 public:
  // Made by request() from the connection and the received module file.
  New(UniqueFd connection, UniqueFd module_file, std::chrono::milliseconds timeout)
      : connection_(std::move(connection)), module_file_(std::move(module_file)), timeout_(timeout) {}

  // The module file, borrowed: do not close it.
  int module_file() const { return module_file_.get(); }
  // Hands the module file over to the caller.
  [[nodiscard]] UniqueFd take_module_file() { return std::move(module_file_); }

  // Reports that the module file holds the prepared copy, whose relocation
  // list starts at `reloc_list_offset`. Returns once the daemon has closed
  // the connection, which it does when it has sealed and stored the copy (or
  // failed to); it sends no answer, so success here means only that the
  // report was delivered and taken.
  Result<void> report_success(std::uint64_t reloc_list_offset);
  // Reports that filling failed; the daemon drops the unfilled entry.
  Result<void> report_failure();
  // Whether a report has been attempted (a second one fails).
  bool reported() const { return !connection_; }

 private:
  Result<void> report(const unsigned char* data, std::size_t size, const char* what);

  UniqueFd connection_;
  UniqueFd module_file_;
  std::chrono::milliseconds timeout_;
};

using Reply = std::variant<Found, NoFile, New>;

// Connects to the daemon, sends one request for `library_fd` (which stays the
// caller's; the daemon gets a copy of it) and reads the reply. On any error
// every descriptor received so far is closed and the connection is gone.
VELMORA_CLIENT_API Result<Reply> request(int library_fd, const Options& options = {});

}  // namespace velmora::client
