// Fuzzes whole client sessions: handle_connection against a real Cache,
// with the client's bytes and descriptors taken from the input.
//
// An input is a small script of up to four sessions on one fresh cache:
//
//   byte 0          bits 0-1: the cache's limits: 0 none, 1 one entry,
//                   2 no entry, 3 three entries and 2 KiB
//                   bits 2-3: KiB that each client writes into a module file
//   then per session:
//     control       bit 0: the peer is not root (uid 65534)
//                   bits 1-3: the file sent along (see FileKind)
//                   bits 4-5: its descriptors with the first message (0 to 3)
//                   bits 6-7: its descriptors with the second message (0 to 3)
//     n, n bytes    the first message
//     m, m bytes    the second message (m = 0: none)
//
// Bytes missing at the end read as 0. A session is played without a second
// thread: the client writes both messages and shuts down its sending side
// before handle_connection runs, so every read of the session finds its
// bytes or the end of the stream at once, and a short bound on the wait for
// the result message keeps anything unforeseen from stalling. Since such a
// client never holds the module file before it answers, what it would write
// there is in the file from the start: the cache makes its binaries through
// a factory that sizes each new memory file.
//
// After each session the client drains what the daemon sent. Checks: the
// session's error has a message; the reply, if any, is one well-formed
// New, Found or NoFile; New goes only to root; Found carries the offset and
// the very module file of the last successful filling of that file, sealed
// and with what was written; a module file whose filling failed is never
// handed out again, by New or Found; the cache keeps to its limits; a client
// that is not root leaves the indexed keys and the total size as they were;
// and once the cache is gone, the process has exactly the descriptors it had
// before the input. A Fault escaping the
// session is a crash too: inputs never justify one.
//
// SESSION_FUZZ_TRACE=1 in the environment prints each session's script and
// outcome, for reading what a crashing input did.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/cache.hpp"
#include "config.hpp"
#include "connection/session/session.hpp"
#include "connection/socket/connection.hpp"
#include "fd.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "support/fds.hpp"

namespace {

using velmora::Config;
using velmora::Fd;
using velmora::Mutex;
using velmora::Result;
using velmora::cache::Cache;
using velmora::cache::CachedBinary;
using velmora::cache::ModTime;
using velmora::cache::SharedBinary;
using velmora::cache::SharedCache;

constexpr uid_t kOtherUid = 65534;
constexpr timespec kBaseTime{1'000'000, 0};

[[noreturn]] void failed(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "session_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// What the client sends as its library file.
enum FileKind : unsigned {
  kLibrary = 0,       // a memory file with a page of content
  kOtherLibrary = 1,  // another memory file: another key
  kProgram = 2,       // a regular file: this program
  kTouched = 3,       // the library, its modification time moved on first
  kDirectory = 4,     // cannot be mapped
  kWriteOnly = 5,     // the library opened for writing only: cannot be mapped
  kPipe = 6,          // cannot be mapped
  kPathOnly = 7,      // an O_PATH descriptor: cannot be mapped
};

// The files that inputs send, opened once so that they are not counted as
// an input's descriptors.
struct Fixture {
  Fd library, other_library, program, directory, write_only, pipe_read, pipe_write, path_only;
  Fd log_sink;

  int file(unsigned kind) const {
    switch (kind) {
      case kLibrary:
      case kTouched: return library.get();
      case kOtherLibrary: return other_library.get();
      case kProgram: return program.get();
      case kDirectory: return directory.get();
      case kWriteOnly: return write_only.get();
      case kPipe: return pipe_read.get();
      default: return path_only.get();
    }
  }
};
Fixture* fixture = nullptr;
// SESSION_FUZZ_TRACE set: each session's script and outcome go to stderr.
bool trace = false;

Fd checked(int fd, const char* what) {
  if (fd < 0) failed(what, std::strerror(errno));
  return Fd(fd);
}

Fd memory_file(const char* name) {
  Fd file = checked(::memfd_create(name, MFD_CLOEXEC), "memfd_create");
  std::array<char, 4096> page{};
  page.fill('L');
  if (::write(file.get(), page.data(), page.size()) != static_cast<ssize_t>(page.size()))
    failed("write to a memory file");
  return file;
}

void set_modified(int fd, timespec when) {
  const timespec times[2] = {when, when};
  if (::futimens(fd, times) != 0) failed("futimens", std::strerror(errno));
}

// Reads the script; past its end every byte is 0.
class Script {
 public:
  explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[at_++]; }
  std::span<const std::uint8_t> bytes(std::size_t count) {
    count = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
    auto part = bytes_.subspan(at_, count);
    at_ += count;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

Config limits(std::uint8_t choice) {
  Config config;
  switch (choice & 3) {
    case 1: config.max_cache_entries = 1; break;
    case 2: config.max_cache_entries = 0; break;
    case 3: config.max_cache_entries = 3; config.max_cache_size = 2; break;
    default: break;
  }
  return config;
}

// The size of every module file that the cache makes for the current input.
off_t module_size = 0;

// The daemon's own binary, its memory file already holding what the client
// writes.
Result<SharedBinary> written_binary(ModTime modified) {
  SharedBinary binary = VELMORA_TRY(CachedBinary::create(modified));
  const int file = VELMORA_TRY(binary->write()->file_descriptor());
  if (::ftruncate(file, module_size) != 0) failed("ftruncate", std::strerror(errno));
  return binary;
}

// A connected pair whose peer credentials name `uid`. SO_PEERCRED records
// the effective uid of the thread that creates the pair, so only this
// thread's uid changes, and only around the call: the raw system call, not
// glibc's, which would change every thread of the process.
std::array<Fd, 2> socket_pair(bool other_user) {
  const bool switch_uid = other_user && ::geteuid() == 0;
  if (switch_uid && ::syscall(SYS_setresuid, -1, kOtherUid, -1) != 0)
    failed("setresuid", std::strerror(errno));
  int pair[2];
  const int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const int error = errno;
  if (switch_uid && ::syscall(SYS_setresuid, -1, 0, -1) != 0)
    failed("setresuid back to root", std::strerror(errno));
  if (made != 0) failed("socketpair", std::strerror(error));
  return {Fd(pair[0]), Fd(pair[1])};
}

// One sendmsg of `data` with `count` copies of `fd`. A stream socket sends
// nothing for no data, descriptors and all.
void send_message(int socket, std::span<const std::uint8_t> data, int fd, unsigned count) {
  if (data.empty()) return;
  const int copies[] = {fd, fd, fd};
  if (velmora::test::send_with_fds(socket, data, std::span<const int>(copies, count), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(data.size()))
    failed("client sendmsg", std::strerror(errno));
}

// Everything the daemon sent, up to the end of the stream.
struct Reply {
  std::vector<std::uint8_t> data;
  std::vector<Fd> fds;
};

Reply drain(int socket) {
  Reply reply;
  for (;;) {
    std::array<std::uint8_t, 256> data;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(4 * sizeof(int))> control{};
    iovec iov{data.data(), data.size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t count = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // A peer that closes with client bytes unread resets the connection once
    // its own data has been read; it ends the stream like a plain close.
    if (count < 0 && errno == ECONNRESET) return reply;
    // The session has returned, so its end must be closed: no more to wait for.
    if (count < 0) failed("daemon's end still open after the session", std::strerror(errno));
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t fds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < fds; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
        reply.fds.emplace_back(fd);
      }
    }
    if (count == 0) return reply;
    reply.data.insert(reply.data.end(), data.begin(), data.begin() + count);
  }
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

struct stat status_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failed("fstat", std::strerror(errno));
  return status;
}

// What the last successful filling of one file left in the cache.
struct Filled {
  std::uint64_t reloc_list_offset;
  ino_t module_file;
};

// The files whose entries can be filled: the library (touched or not), the
// other library and the program.
std::optional<std::size_t> filled_slot(unsigned kind) {
  switch (kind) {
    case kLibrary:
    case kTouched: return 0;
    case kOtherLibrary: return 1;
    case kProgram: return 2;
    default: return std::nullopt;
  }
}

void check_cache(const SharedCache& shared, const Config& config) {
  auto cache = shared->lock();
  if (cache->lru_keys().size() != cache->len()) failed("order of use and index disagree");
  if (config.max_cache_entries && cache->len() > *config.max_cache_entries)
    failed("more entries than the limit", std::to_string(cache->len()));
  if (config.max_cache_size && cache->total_size() > *config.max_cache_size * 1024)
    failed("total size beyond the limit", std::to_string(cache->total_size()));
}

// What a session that may not fill must leave as it found: the keys
// indexed (their order may change: a hit is a use) and the total size.
struct IndexView {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;  // sorted
  std::uint64_t total_size;
  bool operator==(const IndexView&) const = default;
};

IndexView view_of(const SharedCache& shared) {
  auto cache = shared->lock();
  IndexView view{{}, cache->total_size()};
  for (const auto& key : cache->lru_keys()) view.keys.emplace_back(key.dev, key.ino);
  std::sort(view.keys.begin(), view.keys.end());
  return view;
}

void run_script(Script& script) {
  const std::uint8_t setup = script.byte();
  const Config config = limits(setup);
  module_size = static_cast<off_t>((setup >> 2) & 3) * 1024;
  SharedCache shared = std::make_shared<Mutex<Cache>>(config, &written_binary);
  std::array<std::optional<Filled>, 3> filled;
  // The module files of failed fillings, kept open so that no new file can
  // take their inode numbers.
  std::vector<Fd> given_up;
  auto was_given_up = [&](int fd) {
    const struct stat file = status_of(fd);
    for (const Fd& old : given_up) {
      const struct stat seen = status_of(old.get());
      if (seen.st_dev == file.st_dev && seen.st_ino == file.st_ino) return true;
    }
    return false;
  };
  set_modified(fixture->library.get(), kBaseTime);
  timespec touched = kBaseTime;

  for (int session = 0; session < 4 && !script.done(); ++session) {
    const std::uint8_t control = script.byte();
    const bool other_user = control & 1;
    const unsigned kind = (control >> 1) & 7;
    const unsigned first_fds = (control >> 4) & 3;
    const unsigned second_fds = (control >> 6) & 3;
    const auto first = script.bytes(script.byte());
    const auto second = script.bytes(script.byte());

    if (kind == kTouched) {
      ++touched.tv_sec;
      set_modified(fixture->library.get(), touched);
    }

    // The client's whole part, written before the daemon's side runs.
    auto [client, daemon] = socket_pair(other_user);
    const int file = fixture->file(kind);
    send_message(client.get(), first, file, first_fds);
    send_message(client.get(), second, file, second_fds);
    if (::shutdown(client.get(), SHUT_WR) != 0) failed("shutdown", std::strerror(errno));

    const bool may_fill = !other_user && ::geteuid() == 0;
    const IndexView before = view_of(shared);
    velmora::connection::SessionOptions options;
    options.result_timeout = std::chrono::milliseconds(50);
    const Result<void> result = velmora::connection::handle_connection(
        velmora::connection::socket::Connection(std::move(daemon)), shared, options);
    if (!result && result.error().message().empty()) failed("session error without a message");

    Reply reply = drain(client.get());
    client.reset();
    if (trace)
      std::fprintf(stderr, "session %d: %s, kind %u, %zu+%u, %zu+%u bytes+descriptors: %s; reply %zu+%zu\n",
                   session, other_user ? "uid 65534" : "root", kind, first.size(), first_fds,
                   second.size(), second_fds, result ? "ok" : result.error().message().c_str(),
                   reply.data.size(), reply.fds.size());
    const auto& data = reply.data;
    if (data.empty()) {
      if (!reply.fds.empty()) failed("descriptors without a reply");
    } else if (data[0] == 2) {  // New
      if (data.size() != 1 || reply.fds.size() != 1) failed("malformed New");
      if (other_user && ::geteuid() == 0) failed("New for a client that is not root");
      if (was_given_up(reply.fds[0].get())) failed("New with the module file of a failed filling");
      // A filling that succeeded was the one Request byte with its file,
      // then exactly InitSuccessful and its offset.
      if (result) {
        if (first.size() != 1 || first_fds == 0 || second.size() != 9 || second[0] != 5)
          failed("filling succeeded without Request, then InitSuccessful with offset");
        const auto slot = filled_slot(kind);
        if (!slot) failed("filling succeeded for a file that cannot be mapped");
        filled[*slot] = Filled{little_endian(second.subspan(1)), status_of(reply.fds[0].get()).st_ino};
      } else {
        given_up.push_back(std::move(reply.fds[0]));
      }
    } else if (data[0] == 3) {  // Found
      if (data.size() != 9 || reply.fds.size() != 1) failed("malformed Found");
      if (!result) failed("Found, then an error", result.error().message());
      if (was_given_up(reply.fds[0].get())) failed("Found with the module file of a failed filling");
      const auto slot = filled_slot(kind);
      if (!slot || !filled[*slot]) failed("Found for a file that no client filled");
      if (little_endian(std::span(data).subspan(1)) != filled[*slot]->reloc_list_offset)
        failed("Found with another offset than the filling client sent");
      const struct stat copy = status_of(reply.fds[0].get());
      if (copy.st_ino != filled[*slot]->module_file || copy.st_size != module_size)
        failed("Found with another file than the filled module file");
      const int seals = ::fcntl(reply.fds[0].get(), F_GET_SEALS);
      if (seals != (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE))
        failed("Found with a file not sealed", std::to_string(seals));
    } else if (data[0] == 4) {  // NoFile
      if (data.size() != 1 || !reply.fds.empty()) failed("malformed NoFile");
    } else {
      failed("reply with tag", std::to_string(data[0]));
    }
    check_cache(shared, config);
    if (!may_fill && view_of(shared) != before) failed("a client that may not fill changed the index");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reply to a client that is gone must be an error, never the end.
  ::signal(SIGPIPE, SIG_IGN);
  static Fixture files;
  files.library = memory_file("library");
  files.other_library = memory_file("other_library");
  files.program = checked(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC), "open /proc/self/exe");
  files.directory = checked(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open /");
  const std::string library_path = "/proc/self/fd/" + std::to_string(files.library.get());
  files.write_only =
      checked(::open(library_path.c_str(), O_WRONLY | O_CLOEXEC), "open the library write-only");
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) failed("pipe2", std::strerror(errno));
  files.pipe_read = Fd(pipe[0]);
  files.pipe_write = Fd(pipe[1]);
  files.path_only = checked(::open("/proc/self/exe", O_PATH | O_CLOEXEC), "open O_PATH");
  // Every log statement builds its line, and the lines go nowhere.
  files.log_sink = checked(::open("/dev/null", O_WRONLY | O_CLOEXEC), "open /dev/null");
  velmora::log::install(velmora::log::Filter::parse("trace"), files.log_sink.get());
  fixture = &files;
  trace = std::getenv("SESSION_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t before = velmora::test::open_fd_count();
  {
    Script script(std::span(data, size));
    run_script(script);
  }
  const std::size_t after = velmora::test::open_fd_count();
  if (after != before)
    failed("descriptors leaked", std::to_string(before) + " open before, " + std::to_string(after) + " after");
  return 0;
}
