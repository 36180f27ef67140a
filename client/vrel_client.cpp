// vrel_client: asks vrel_cached about libraries, puts a prepared copy of one
// into its cache, prepares copies, and reads a copy's addresses back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <velmora/client.hpp>
#include <velmora/preparer.hpp>

#include "tool/finished_file.hpp"

namespace {

namespace vc = velmora::client;
namespace vp = velmora::preparer;

// Exit statuses; a query of several files ends with the highest one.
enum Status : int {
  kOk = 0,         // query: every file has a cached copy; fill: a copy is cached
  kNotCached = 1,  // query: some file has none; fill: no module file, or the copy was not kept;
                   // prepare: refused; symbolize: an address not in the copy
  kUsage = 2,      // bad command line
  kDaemon = 3,     // daemon unreachable, too slow, or its reply broke the protocol
  kLocal = 4,      // a local file could not be opened, examined or copied, or output not written
};

constexpr const char* kHelp = R"(Usage: vrel_client [OPTIONS] query FILE...
       vrel_client [OPTIONS] fill FILE --from PREPARED --offset N
       vrel_client prepare [--seed N] [--require-random] LIBRARY --output FILE
       vrel_client [OPTIONS] prepare [--require-random] LIBRARY...
       vrel_client symbolize COPY ADDRESS...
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
  prepare LIBRARY --output FILE
                 Writes a copy of LIBRARY prepared for the cache to FILE (a
                 fresh function order where LIBRARY was linked with its
                 relocations kept, its code unchanged otherwise) and prints
                 what it is. FILE appears only once the copy is complete.
  prepare LIBRARY...
                 As root: for each LIBRARY the daemon offers a module file
                 for, fills it with a freshly prepared copy, then checks
                 that the daemon kept it. A copy cached already is left as
                 it is, as fill leaves it.
  symbolize COPY ADDRESS...
                 For each ADDRESS (hexadecimal, an ELF virtual address of
                 the copy COPY: a saved copy or /proc/PID/fd/N), prints it
                 and the matching address in the library file.

Options:
  --socket PATH  the daemon's socket (default /run/vrel_cache)
  --timeout MS   bound on each exchange with the daemon (the request, and
                 the report of a fill), in milliseconds (default 5000)
  --from PATH    fill: the prepared copy
  --offset N     fill: its relocation list offset
  --output FILE  prepare: where the copy goes (without it, to the daemon)
  --seed N       prepare --output: the layout's seed (decimal, or hex with
                 0x); the same seed and library give the same copy
  --require-random
                 prepare: refuse a library whose copy could only be plain
  -h, --help     show this text
  --version      show the program's and the client library's versions
  --             end of options

Exit status:
  0  query: every FILE has a cached copy; fill: a copy of FILE is cached
     (the one just filled, or one that was there already)
  1  query: some FILE has no cached copy; fill, prepare LIBRARY...: the
     daemon offered no module file (it offers them to root only), so nothing
     was cached, or it took the copy but did not keep it; prepare: the
     library was refused, or its copy could not be written (and no FILE
     was left); symbolize: an ADDRESS is not in the copy
  2  usage error
  3  the daemon could not be reached, did not answer in time, or broke the
     protocol
  4  a local file could not be opened, examined or copied, or is not a
     regular file (a fill that fails this way is reported to the daemon as
     failed), or the output could not be written
A command on several files or addresses exits with the highest status
among them.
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
  std::optional<std::string> output;
  vp::Options prepare;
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
    if (arg == "--require-random") {
      line.prepare.require_random = true;
      continue;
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
    if (name != "--socket" && name != "--timeout" && name != "--from" && name != "--offset" &&
        name != "--output" && name != "--seed")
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
    } else if (name == "--output") {
      if (value.empty()) return usage("--output needs a path");
      line.output = value;
    } else if (name == "--seed") {
      line.prepare.seed = parse_u64(value);
      if (!line.prepare.seed) return usage("--seed wants an unsigned 64-bit number, got '" + value + "'");
    } else {
      line.offset = parse_u64(value);
      if (!line.offset) return usage("--offset wants an unsigned 64-bit number, got '" + value + "'");
    }
  }

  if (positional.empty()) return usage("no command given");
  line.command = positional.front();
  line.files.assign(positional.begin() + 1, positional.end());
  const bool prepare_options = line.output || line.prepare.seed || line.prepare.require_random;
  if (line.command != "fill" && (line.from || line.offset)) return usage("--from and --offset belong to fill");
  if (line.command != "prepare" && prepare_options)
    return usage("--output, --seed and --require-random belong to prepare");
  if (line.command == "query") {
    if (line.files.empty()) return usage("query needs at least one FILE");
  } else if (line.command == "fill") {
    if (line.files.size() != 1) return usage("fill takes exactly one FILE");
    if (!line.from) return usage("fill needs --from PREPARED");
    if (!line.offset) return usage("fill needs --offset N");
  } else if (line.command == "prepare") {
    if (line.files.empty()) return usage("prepare needs a LIBRARY");
    if (line.output && line.files.size() != 1) return usage("prepare --output takes exactly one LIBRARY");
    // A copy for the cache is shared by every process that maps it: its
    // layout must be one nobody could have asked for.
    if (!line.output && line.prepare.seed) return usage("--seed belongs to prepare --output");
  } else if (line.command == "symbolize") {
    if (line.files.size() < 2) return usage("symbolize needs a COPY and at least one ADDRESS");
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
      loff_t in = done;  // (64 bits wide also where off_t is 32)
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
int check_kept(const std::string& file, int library, const vc::Options& options, const std::string& kept_line,
               const std::string& what) {
  auto reply = vc::request(library, options);
  if (!reply) {
    complain(file + ": asking whether the filled copy was kept: " + reply.error().message());
    return kDaemon;
  }
  if (std::holds_alternative<vc::Found>(*reply)) {
    say(kept_line);
    return kOk;
  }
  if (auto* fresh = std::get_if<vc::New>(&*reply)) {
    // Offered a module file again: decline, as query does.
    if (auto declined = fresh->report_failure(); !declined)
      complain(file + ": declining the offered module file: " + declined.error().message());
  }
  complain(file + ": the daemon took " + what + " but did not keep it" +
           " (is it larger than the daemon's max_cache_size?)");
  return kNotCached;
}

// Asks the daemon for a module file to fill for `file`: the one it offers,
// or, when it offers none (a copy is cached already, or the caller is not
// root) or cannot be asked, the status to end with, said already.
std::variant<vc::New, int> module_file_for(const std::string& file, int library, const vc::Options& options) {
  auto reply = vc::request(library, options);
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
  return std::get<vc::New>(std::move(*reply));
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

  auto offer = module_file_for(file, library.get(), line.options);
  if (auto* status = std::get_if<int>(&offer)) return *status;
  auto& fresh = std::get<vc::New>(offer);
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
  return check_kept(file, library.get(), line.options,
                    file + ": cached " + *line.from + " (" + std::to_string(st.st_size) +
                        " bytes), relocation list offset " + std::to_string(*line.offset),
                    "the copy of " + *line.from);
}

// The line that says what a prepared copy is.
std::string prepared_line(const std::string& library, const vp::Prepared& copy) {
  std::string what = copy.kind == vp::CopyKind::Randomized
                         ? "randomized, " + std::to_string(copy.units) + " units (" + std::to_string(copy.bits) + " bits)"
                         : "plain copy (" + copy.plain_reason + ")";
  return library + ": " + what + ", relocation list at offset " + std::to_string(copy.reloc_list_offset);
}

// Prepares `library` into `output` (the preparer itself refuses a plain
// copy where a random one is required).
std::expected<vp::Prepared, std::string> prepare_into(int library, int output, const vp::Options& options) {
  // The preparer holds the library in memory: one larger than the memory
  // this process may have is a refusal, not an abort.
  try {
    auto copy = vp::prepare_copy(library, output, options);
    if (!copy) return std::unexpected(copy.error().reason);
    return *copy;
  } catch (const std::bad_alloc&) {
    return std::unexpected("not enough memory to prepare a copy of it");
  }
}

// Where prepare --output puts the copy: the copy is renamed over a path,
// so a symbolic link there is followed first (as cp and the linker follow
// it), and what is there already must be a regular file other than the
// library itself. Renamed over, a device (--output /dev/null) would be
// replaced for the whole system, and the library lost to its copy, which
// cannot be prepared again. The error is "OUTPUT: REASON".
std::expected<std::string, std::string> output_target(const std::string& output, int library) {
  std::string path = output;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;  // a new file, or one create() complains of
  if (S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(output.c_str(), nullptr);
    if (!resolved) return std::unexpected(output + ": " + os_error(errno));
    path = resolved;
    std::free(resolved);
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(output + ": " + os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(output + ": " + os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(output + ": not a regular file");
  struct stat library_st {};
  if (::fstat(library, &library_st) == 0 && library_st.st_dev == st.st_dev && library_st.st_ino == st.st_ino)
    return std::unexpected(output + ": is the library itself; the copy would replace it");
  return path;
}

int prepare_to_file(const CommandLine& line) {
  const std::string& file = line.files.front();
  vc::UniqueFd library = open_library(file);
  if (!library) return kLocal;
  auto target = output_target(*line.output, library.get());
  if (!target) {
    complain(target.error());
    return kLocal;
  }
  auto output = velmora::tool::FinishedFile::create(*target);
  if (!output) {
    complain(output.error());
    return kLocal;
  }
  auto copy = prepare_into(library.get(), output->fd(), line.prepare);
  if (!copy) {
    complain(file + ": " + copy.error());
    return kNotCached;
  }
  if (auto placed = output->put_in_place(); !placed) {
    complain(placed.error());
    return kLocal;
  }
  say(prepared_line(file, *copy));
  return kOk;
}

int prepare_for_daemon(const std::string& file, const CommandLine& line) {
  vc::UniqueFd library = open_library(file);
  if (!library) return kLocal;
  auto offer = module_file_for(file, library.get(), line.options);
  if (auto* status = std::get_if<int>(&offer)) return *status;
  auto& fresh = std::get<vc::New>(offer);
  auto copy = prepare_into(library.get(), fresh.module_file(), line.prepare);
  if (!copy) {
    complain(file + ": " + copy.error());
    if (auto declined = fresh.report_failure(); !declined)
      complain(file + ": reporting the failed filling: " + declined.error().message());
    return kNotCached;
  }
  if (auto reported = fresh.report_success(copy->reloc_list_offset); !reported) {
    complain(file + ": " + reported.error().message());
    return kDaemon;
  }
  return check_kept(file, library.get(), line.options, prepared_line(file, *copy), "the prepared copy");
}

int prepare(const CommandLine& line) {
  if (line.output) return prepare_to_file(line);
  int status = kOk;
  for (const auto& file : line.files) status = std::max(status, prepare_for_daemon(file, line));
  return status;
}

// An address as perf and crash reports print them: hexadecimal, with or
// without 0x.
std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string hex(std::uint64_t value) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

int symbolize(const CommandLine& line) {
  const std::string& copy_path = line.files.front();
  std::vector<std::uint64_t> addresses;
  for (auto it = line.files.begin() + 1; it != line.files.end(); ++it) {
    auto address = parse_address(*it);
    if (!address) return usage("symbolize wants hexadecimal addresses, got '" + *it + "'");
    addresses.push_back(*address);
  }
  vc::UniqueFd copy = open_library(copy_path);
  if (!copy) return kLocal;
  // The copy's list is read once; a reason of the copy's own (no list) is
  // said once, a reason of an address names it.
  auto originals = vp::symbolize(copy.get(), addresses);
  if (!originals) {
    complain(copy_path + ": " + originals.error().reason);
    return kNotCached;
  }
  int status = kOk;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    const auto& original = (*originals)[k];
    if (!original) {
      complain(copy_path + ": " + original.error().reason);
      status = kNotCached;
      continue;
    }
    say(hex(addresses[k]) + " " + hex(*original));
  }
  return status;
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
  // A closed standard output, or a copy past the file size limit, is an
  // error to report (EPIPE, EFBIG), not a signal to die of.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  CommandLine line;
  if (auto done = parse(argc, argv, line)) return flushed(*done);
  if (line.command == "query") return flushed(query(line));
  if (line.command == "fill") return flushed(fill(line));
  if (line.command == "prepare") return flushed(prepare(line));
  return flushed(symbolize(line));
}
