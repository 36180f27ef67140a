// vrel_client: asks vrel_cached about libraries, or puts a prepared copy of
// one into its cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/client.hpp>

namespace {

namespace vc = velmora::client;

// Exit statuses; a query of several files ends with the highest one.
enum Status : int {
  kOk = 0,         // query: every file has a cached copy; fill: a copy is cached
  kNotCached = 1,  // query: some file has none; fill: no module file, or the copy was not kept
  kUsage = 2,      // bad command line
  kDaemon = 3,     // daemon unreachable, too slow, or its reply broke the protocol
  kLocal = 4,      // a local file could not be opened, examined or copied, or output not written
};

constexpr const char* kHelp = R"(Usage: vrel_client [OPTIONS] query FILE...
       vrel_client [OPTIONS] fill FILE --from PREPARED --offset N
       vrel_client --help | --version

Asks the vrel_cached daemon for prepared copies of shared libraries.

Commands:
  query FILE...  For each FILE, asks whether the daemon has a finished copy
                 and prints its relocation list offset and size, or that it
                 has none. When the daemon offers an empty module file to
                 fill instead (it does so to root for a library it has no
                 copy of), query declines at once by reporting the filling
                 as failed, so the daemon drops the empty entry, and prints
                 that no copy is cached.
  fill FILE      Puts an already prepared copy of FILE into the cache (as
                 root): if the daemon offers a module file, copies the bytes
                 of PREPARED into it and reports relocation list offset N
                 (decimal, or hexadecimal with 0x), then asks once more
                 to check that the daemon kept the copy (it may not: a copy
                 larger than its max_cache_size is evicted at once). If a
                 copy is cached already, or the daemon offers no module
                 file, says so and changes nothing.

Options:
  --socket PATH  the daemon's socket (default /run/vrel_cache)
  --timeout MS   bound on each exchange with the daemon (the request, and
                 the report of a fill), in milliseconds (default 5000)
  --from PATH    fill: the prepared copy
  --offset N     fill: its relocation list offset
  -h, --help     show this text
  --version      show the program's and the client library's versions
  --             end of options

Exit status:
  0  query: every FILE has a cached copy; fill: a copy of FILE is cached
     (the one just filled, or one that was there already)
  1  query: some FILE has no cached copy; fill: the daemon offered no module
     file (it offers them to root only), so nothing was cached, or it took
     the copy but did not keep it
  2  usage error
  3  the daemon could not be reached, did not answer in time, or broke the
     protocol
  4  a local file could not be opened, examined or copied, or is not a
     regular file (a fill that fails this way is reported to the daemon as
     failed), or the output could not be written
A query of several files exits with the highest status among them.
)";

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
void complain(const std::string& line) { std::fputs(("vrel_client: " + line + "\n").c_str(), stderr); }

std::string os_error(int code) { return std::strerror(code); }

int usage(const std::string& problem) {
  complain(problem);
  std::fputs("Try 'vrel_client --help'.\n", stderr);
  return kUsage;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct CommandLine {
  std::string command;
  std::vector<std::string> files;
  vc::Options options;
  std::optional<std::string> from;
  std::optional<std::uint64_t> offset;
};

// Parses the arguments; returns a status to exit with when there is nothing
// (more) to do: help shown, or a usage error reported.
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
  std::vector<std::string> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return kOk;
    }
    if (arg == "--version") {
      say(std::string("vrel_client ") + VELMORA_PROJECT_VERSION + " (velmora_client " + velmora_version() + ")");
      return kOk;
    }
    std::string name = arg, value;
    bool inline_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (name != "--socket" && name != "--timeout" && name != "--from" && name != "--offset")
      return usage("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= argc) return usage("option " + name + " needs a value");
      value = argv[++i];
    }
    if (name == "--socket") {
      if (value.empty()) return usage("--socket needs a path");
      line.options.socket_path = value;
    } else if (name == "--timeout") {
      auto ms = parse_u64(value);
      if (!ms || *ms == 0 || *ms > 24 * 3600 * 1000) return usage("--timeout wants a positive number of milliseconds, got '" + value + "'");
      line.options.timeout = std::chrono::milliseconds(*ms);
    } else if (name == "--from") {
      line.from = value;
    } else {
      line.offset = parse_u64(value);
      if (!line.offset) return usage("--offset wants an unsigned 64-bit number, got '" + value + "'");
    }
  }

  if (positional.empty()) return usage("no command given");
  line.command = positional.front();
  line.files.assign(positional.begin() + 1, positional.end());
  if (line.command == "query") {
    if (line.files.empty()) return usage("query needs at least one FILE");
    if (line.from || line.offset) return usage("--from and --offset belong to fill");
  } else if (line.command == "fill") {
    if (line.files.size() != 1) return usage("fill takes exactly one FILE");
    if (!line.from) return usage("fill needs --from PREPARED");
    if (!line.offset) return usage("fill needs --offset N");
  } else {
    return usage("unknown command '" + line.command + "'");
  }
  return std::nullopt;
}

// Opens a file to ask about; anything but a regular file (a directory, a
// FIFO, which O_NONBLOCK keeps from blocking the open) is a local fault,
// told as such, never a question for the daemon.
vc::UniqueFd open_library(const std::string& path) {
  vc::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    complain(path + ": " + os_error(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    complain(path + ": not a regular file");
    return {};
  }
  return file;
}

vc::UniqueFd open_file(const std::string& path) {
  return vc::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string describe(const vc::Found& found) {
  struct stat st {};
  std::string size = ::fstat(found.file.get(), &st) == 0 ? std::to_string(st.st_size) + " bytes"
                                                         : "size unknown (" + os_error(errno) + ")";
  return "relocation list offset " + std::to_string(found.reloc_list_offset) + ", " + size;
}

// The message for a failed request. A connection closed without a reply
// says nothing of why: the reasons are named, the likeliest first.
std::string request_failure(const std::string& file, const vc::Error& error) {
  std::string hint = error.code() == std::errc::connection_reset
                         ? " (as it does when it stops or restarts, when a limit of its is reached,"
                           " or when it cannot map the file for execution)"
                         : "";
  return file + ": " + error.message() + hint;
}

int query_one(const std::string& file, const vc::Options& options) {
  vc::UniqueFd library = open_library(file);
  if (!library) return kLocal;
  auto reply = vc::request(library.get(), options);
  if (!reply) {
    complain(request_failure(file, reply.error()));
    return kDaemon;
  }
  if (auto* found = std::get_if<vc::Found>(&*reply)) {
    say(file + ": cached copy, " + describe(*found));
    return kOk;
  }
  if (auto* fresh = std::get_if<vc::New>(&*reply)) {
    // A query must neither leave an unfilled entry behind nor pretend to
    // have filled it: decline at once, and the daemon takes the entry out.
    if (auto declined = fresh->report_failure(); !declined) {
      complain(file + ": declining the offered module file: " + declined.error().message());
      return kDaemon;
    }
    say(file + ": no cached copy (declined the module file offered to fill)");
    return kNotCached;
  }
  say(file + ": no cached copy");
  return kNotCached;
}

int query(const CommandLine& line) {
  int status = kOk;
  for (const auto& file : line.files) status = std::max(status, query_one(file, line.options));
  return status;
}

// Copies all of `from` (whose size is `size`) into `to` at its current
// offset: copy_file_range where the kernel can copy between the two file
// systems, plain reads and writes where it cannot. Returns 0 or an errno;
// EIO when the source ends early.
int copy_all(int from, int to, off_t size) {
  off_t done = 0;
  bool kernel_copy = true;
  std::vector<char> buffer;
  while (done < size) {
    if (kernel_copy) {
      off_t in = done;
      ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<size_t>(size - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return EIO;
      if (errno == EINTR) continue;
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        buffer.resize(1 << 16);
        continue;
      }
      return errno;
    }
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += w;
    }
    done += n;
  }
  return 0;
}

// After a fill: the daemon says nothing about what it did with the copy,
// and it may have dropped it (a copy larger than its max_cache_size is
// evicted as soon as it is counted), so ask once more.
int check_kept(const std::string& file, int library, const vc::Options& options, const std::string& from,
               off_t size, std::uint64_t offset) {
  auto reply = vc::request(library, options);
  if (!reply) {
    complain(file + ": asking whether the filled copy was kept: " + reply.error().message());
    return kDaemon;
  }
  if (std::holds_alternative<vc::Found>(*reply)) {
    say(file + ": cached " + from + " (" + std::to_string(size) + " bytes), relocation list offset " +
        std::to_string(offset));
    return kOk;
  }
  if (auto* fresh = std::get_if<vc::New>(&*reply)) {
    // Offered a module file again: decline, as query does.
    if (auto declined = fresh->report_failure(); !declined)
      complain(file + ": declining the offered module file: " + declined.error().message());
  }
  complain(file + ": the daemon took the copy of " + from + " but did not keep it" +
           " (is it larger than the daemon's max_cache_size?)");
  return kNotCached;
}

int fill(const CommandLine& line) {
  const std::string& file = line.files.front();
  // Open and check both files before asking, so that a typo never makes
  // the daemon hand out a module file.
  vc::UniqueFd library = open_library(file);
  if (!library) return kLocal;
  vc::UniqueFd prepared = open_file(*line.from);
  struct stat st {};
  if (!prepared || ::fstat(prepared.get(), &st) != 0) {
    complain(*line.from + ": " + os_error(errno));
    return kLocal;
  }
  if (!S_ISREG(st.st_mode)) {
    complain(*line.from + ": not a regular file");
    return kLocal;
  }

  auto reply = vc::request(library.get(), line.options);
  if (!reply) {
    complain(request_failure(file, reply.error()));
    return kDaemon;
  }
  if (auto* found = std::get_if<vc::Found>(&*reply)) {
    say(file + ": a copy is cached already (" + describe(*found) + "); nothing filled");
    return kOk;
  }
  if (std::holds_alternative<vc::NoFile>(*reply)) {
    std::string why = ::geteuid() == 0 ? "" : " (the daemon offers module files to root only)";
    say(file + ": not cached: the daemon offered no module file" + why);
    return kNotCached;
  }

  auto& fresh = std::get<vc::New>(*reply);
  if (int error = copy_all(prepared.get(), fresh.module_file(), st.st_size); error != 0) {
    std::string reason = error == EIO ? "it ended early" : os_error(error);
    complain(file + ": copying " + *line.from + " into the module file: " + reason);
    if (auto declined = fresh.report_failure(); !declined)
      complain(file + ": reporting the failed filling: " + declined.error().message());
    return kLocal;
  }
  if (auto reported = fresh.report_success(*line.offset); !reported) {
    complain(file + ": " + reported.error().message());
    return kDaemon;
  }
  return check_kept(file, library.get(), line.options, *line.from, st.st_size, *line.offset);
}

// Whatever was printed must have been written: output to a full disk, say,
// fails the run.
int flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int code = errno;
    complain(std::string("writing standard output: ") + (code ? os_error(code) : "error"));
    return std::max(status, static_cast<int>(kLocal));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (auto done = parse(argc, argv, line)) return flushed(*done);
  return flushed(line.command == "query" ? query(line) : fill(line));
}
