// vrel_client prepare and symbolize as a program: the line it prints, the
// exit statuses, that a refused or failed copy leaves no file behind (and
// an existing one as it was), that the copies it writes load and work, that
// it fills the module files a daemon offers (against the scripted
// stand-in), and that symbolize maps a copy's addresses back to the
// library's own.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_daemon.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

using After = FakeDaemon::After;
using Bytes = std::vector<unsigned char>;
using ::testing::MatchesRegex;

const std::string kPlain = VELMORA_TEST_PLUGIN_42;
const std::string kRelocatable = VELMORA_TEST_RELOCATABLE;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// What a printed line says of a copy: "randomized, U units (B bits)" or
// "plain copy (REASON)", then its relocation list's offset.
const char* const kPreparedLine =
    ".*: (randomized, [0-9]+ units \\([0-9]+ bits\\)|plain copy \\([^()]+\\)), relocation list at offset [0-9]+\n";

std::uint64_t offset_in(const std::string& line) {
  return std::stoull(line.substr(line.rfind(' ') + 1));
}

// The answer of the copy at `path`, loaded by the real loader.
int answer_of(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    ADD_FAILURE() << ::dlerror();
    return -1;
  }
  auto answer = reinterpret_cast<int (*)()>(::dlsym(handle, "velmora_test_answer"));
  int value = answer ? answer() : -1;
  ::dlclose(handle);
  return value;
}

TEST(VrelClientPrepare, UsageErrorsExitWithTwo) {
  const UsageCase cases[] = {
      {{"prepare"}, "prepare needs a LIBRARY"},
      {{"prepare", "a", "b", "--output", "c"}, "prepare --output takes exactly one LIBRARY"},
      {{"prepare", "--seed", "1", "a"}, "--seed belongs to prepare --output"},
      {{"prepare", "a", "--output", "b", "--seed", "x"}, "--seed wants an unsigned 64-bit number, got 'x'"},
      {{"prepare", "a", "--output="}, "--output needs a path"},
      {{"prepare", "a", "--from", "b"}, "--from and --offset belong to fill"},
      {{"query", "a", "--require-random"}, "--output, --seed and --require-random belong to prepare"},
      {{"fill", "a", "--from", "b", "--offset", "1", "--output", "c"},
       "--output, --seed and --require-random belong to prepare"},
      {{"symbolize", "copy"}, "symbolize needs a COPY and at least one ADDRESS"},
      {{"symbolize", "copy", "0x10", "0xg"}, "symbolize wants hexadecimal addresses, got '0xg'"},
      {{"symbolize", "copy", "0x"}, "symbolize wants hexadecimal addresses, got '0x'"},
      {{"symbolize", "copy", "10000000000000000"}, "symbolize wants hexadecimal addresses"},
  };
  expect_usage_errors(cases);
}

// A copy written to a file loads and works, whatever kind it is; one seed
// gives the same copy and the same line twice.
TEST(VrelClientPrepare, WritesACopyThatLoadsAndSaysWhatItIs) {
  TempDir dir;
  for (const std::string& library : {kPlain, kRelocatable}) {
    SCOPED_TRACE(library);
    const std::string first = dir.file("first.so"), second = dir.file("second.so");
    Outcome run = vrel_client({"prepare", "--seed", "0x2a", library, "--output", first});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, MatchesRegex(kPreparedLine));
    EXPECT_EQ(run.out.rfind(library + ": ", 0), 0u) << run.out;
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    EXPECT_LT(offset_in(run.out), static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(answer_of("./" + first), 42);

    Outcome again = vrel_client({"prepare", "--seed=42", library, "--output", second});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, run.out);
    EXPECT_TRUE(read_whole(first) == read_whole(second)) << "one seed, two different copies";
    ::unlink(first.c_str());
    ::unlink(second.c_str());
  }
}

TEST(VrelClientPrepare, ReplacesAnExistingOutputFile) {
  TempDir dir;
  const std::string output = dir.file("copy.so");
  write_file(output, "an older copy");
  Outcome run = vrel_client({"prepare", kPlain, "--output", output});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(answer_of("./" + output), 42);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy.so"}));
}

// The library is never replaced by its own copy, however the output names
// it, nor is anything but a regular file (a device, a FIFO) replaced by
// one; a symbolic link as the output is followed, as cp follows it.
TEST(VrelClientPrepare, WritesOnlyOverARegularFileOtherThanTheLibrary) {
  TempDir dir;
  const std::string library = dir.file("lib.so");
  const std::string original = read_whole(kRelocatable);
  write_file(library, original);
  const std::string hard_link = dir.file("hard.so"), symlink = dir.file("sym.so"), fifo = dir.file("fifo");
  ASSERT_EQ(::link(library.c_str(), hard_link.c_str()), 0);
  ASSERT_EQ(::symlink("lib.so", symlink.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = dir.file("fifo-link"), dangling = dir.file("dangling");
  ASSERT_EQ(::symlink("fifo", fifo_link.c_str()), 0);
  ASSERT_EQ(::symlink("nothing", dangling.c_str()), 0);
  const std::set<std::string> names = {"lib.so", "hard.so", "sym.so", "fifo", "fifo-link", "dangling"};
  const std::string itself = ": is the library itself; the copy would replace it\n";
  const std::pair<std::string, std::string> cases[] = {
      {library, itself},
      {dir.path() + "/./lib.so", itself},
      {hard_link, itself},
      {symlink, itself},
      {fifo, ": not a regular file\n"},
      {fifo_link, ": not a regular file\n"},
      {dangling, ": No such file or directory\n"},
  };
  for (const auto& [output, complaint] : cases) {
    SCOPED_TRACE(output);
    Outcome run = vrel_client({"prepare", library, "--output", output});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vrel_client: " + output + complaint);
    EXPECT_TRUE(read_whole(library) == original) << "the library was replaced";
    EXPECT_EQ(names_in(dir.path()), names);
    struct stat st {};
    EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  }

  // A link to another file: that file gets the copy, the link stays.
  const std::string older = dir.file("older.so"), to_older = dir.file("to-older.so");
  write_file(older, "an older copy");
  ASSERT_EQ(::symlink("older.so", to_older.c_str()), 0);
  Outcome run = vrel_client({"prepare", library, "--output", to_older});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat(to_older.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(answer_of(older), 42);
  EXPECT_TRUE(read_whole(library) == original) << "the library was replaced";
}

// Whatever goes wrong, the output's directory holds what it held before:
// no new file, no temporary one, an existing output unchanged.
TEST(VrelClientPrepare, FailuresLeaveNoFileBehind) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out_dir = dir.file("out");
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  const std::string existing = out_dir + "/existing.so";
  write_file(existing, "kept");
  ASSERT_EQ(::mkdir((out_dir + "/a-directory").c_str(), 0755), 0);
  const std::string not_elf = dir.file("not-elf.so");
  write_file(not_elf, "#!/bin/sh\necho no library\n");
  const std::string cut = dir.file("cut.so");
  write_file(cut, read_whole(kRelocatable).substr(0, 3000));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of what is complained
  };
  const Case cases[] = {
      {"a library whose copy could only be plain, a random one required",
       {"prepare", "--require-random", kPlain, "--output", out_dir + "/new.so"}, 1,
       "vrel_client: " + kPlain + ": "},
      {"the same, over an existing file", {"prepare", "--require-random", kPlain, "--output", existing}, 1,
       "vrel_client: " + kPlain + ": "},
      {"not ELF", {"prepare", not_elf, "--output", existing}, 1, "vrel_client: " + not_elf + ": "},
      {"a library cut short", {"prepare", cut, "--output", out_dir + "/new.so"}, 1, "vrel_client: " + cut + ": "},
      {"no such library", {"prepare", dir.file("missing.so"), "--output", existing}, 4,
       "vrel_client: " + dir.file("missing.so") + ": No such file or directory\n"},
      {"a directory", {"prepare", dir.path(), "--output", existing}, 4,
       "vrel_client: " + dir.path() + ": not a regular file\n"},
      {"a FIFO", {"prepare", fifo, "--output", existing}, 4, "vrel_client: " + fifo + ": not a regular file\n"},
      {"an output directory that does not exist", {"prepare", kPlain, "--output", out_dir + "/none/x.so"}, 4,
       "vrel_client: " + out_dir + "/none/x.so: No such file or directory\n"},
      {"an output that is a directory", {"prepare", kPlain, "--output", out_dir + "/a-directory"}, 4,
       "vrel_client: " + out_dir + "/a-directory: Is a directory\n"},
      {"an output path ending in a slash", {"prepare", kPlain, "--output", out_dir + "/"}, 4,
       "vrel_client: " + out_dir + "/: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = vrel_client(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(names_in(out_dir), (std::set<std::string>{"existing.so", "a-directory"}));
    EXPECT_EQ(read_whole(existing), "kept");
    EXPECT_EQ(names_in(out_dir + "/a-directory"), std::set<std::string>{});
  }
}

// Runs vrel_client with `args` under `shell_prefix` (a sh command run
// before it, in the same process) and its standard output on a pipe whose
// reading end is closed; the exit status, or 128 + the signal.
Outcome run_to_closed_pipe(const std::string& shell_prefix, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", shell_prefix + "; exec \"$0\" \"$@\"", VELMORA_VREL_CLIENT});
  return run_program_to_closed_pipe("/bin/sh", std::move(args));
}

// Never a signal: a copy past the file size limit is a refusal like any
// other (EFBIG, not SIGXFSZ), a closed standard output a local fault
// (EPIPE, not SIGPIPE).
TEST(VrelClientPrepare, ExitsWithAStatusNeverASignal) {
  TempDir dir;
  const std::string output = dir.path() + "/too-large.so";
  // ulimit -f counts blocks of 512 bytes: 4 KiB, less than any library.
  Outcome large = run_to_closed_pipe("ulimit -f 8", {"prepare", kPlain, "--output", output});
  EXPECT_EQ(large.status, 1) << large.err;
  EXPECT_THAT(large.err, ::testing::HasSubstr("File too large"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});

  Outcome closed = run_to_closed_pipe(":", {"prepare", kPlain, "--output", output});
  EXPECT_EQ(closed.status, 4) << closed.err;
  EXPECT_EQ(closed.err, "vrel_client: writing standard output: Broken pipe\n");
}

// A library larger than the memory the process may have is a refusal, not
// an abort: the address space bounded to 1 GiB, a sparse file of 8 GiB
// behind a real header.
TEST(VrelClientPrepare, ALibraryTooLargeForItsMemoryIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a bounded address space";
#endif
  TempDir dir;
  const std::string huge = dir.file("huge.so"), output = dir.path() + "/out/copy.so";
  ASSERT_EQ(::mkdir((dir.path() + "/out").c_str(), 0755), 0);
  write_file(huge, read_whole(kPlain));
  ASSERT_EQ(::truncate(huge.c_str(), off_t{8} << 30), 0);
  Outcome run = run_to_closed_pipe("ulimit -v 1048576", {"prepare", huge, "--output", output});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "vrel_client: " + huge + ": not enough memory to prepare a copy of it\n");
  EXPECT_EQ(names_in(dir.path() + "/out"), std::set<std::string>{});
}

// Without --output, each offered module file is filled with a fresh copy,
// reported with its relocation list's offset, and checked to be kept.
TEST(VrelClientPrepare, FillsTheModuleFilesADaemonOffers) {
  TempDir dir;
  const std::string reference = dir.file("reference.so");
  Outcome plain = vrel_client({"prepare", kPlain, "--output", reference});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string copy = read_whole(reference);
  const std::uint64_t offset = offset_in(plain.out);
  Bytes success{5};
  for (int i = 0; i < 8; ++i) success.push_back(static_cast<unsigned char>(offset >> (8 * i)));

  const FakeDaemon::Script filled{{2}, 1, After::ReadResult, "bytes of a failed filling"};
  const FakeDaemon::Script kept{{3, 0x34, 0x12, 0, 0, 0, 0, 0, 0}, 1};
  const std::string not_kept = "vrel_client: " + kPlain +
                               ": the daemon took the prepared copy but did not keep it"
                               " (is it larger than the daemon's max_cache_size?)\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<FakeDaemon::Script> scripts;
    int status;
    std::string out;  // after "LIBRARY: "; empty: nothing
    std::string err;
    Bytes result;  // what the first connection reported; empty: nothing
  };
  const Case cases[] = {
      {"New, then Found", {}, {filled, kept}, 0, plain.out.substr(kPlain.size() + 2), "", success},
      {"New, then NoFile: not kept", {}, {filled, {{4}}}, 1, "", not_kept, success},
      {"New, a random copy required of a plain library: the filling is reported failed",
       {"--require-random"}, {filled}, 1, "", "vrel_client: " + kPlain + ": ", {6}},
      {"Found: left as it is", {}, {kept}, 0,
       "a copy is cached already (relocation list offset 4660, 0 bytes); nothing filled\n", "", {}},
      {"NoFile", {}, {{{4}}}, 1, "not cached: the daemon offered no module file", "", {}},
      {"no reply", {}, {{}}, 3, "",
       "vrel_client: " + kPlain +
           ": daemon closed the connection (as it does when it stops or restarts, when a limit of its is reached, "
           "or when it cannot map the file for execution)\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.scripts);
    std::vector<std::string> args = {"--socket", daemon.socket_path(), "prepare"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(kPlain);
    Outcome run = vrel_client(args);
    const auto& seen = daemon.finish_all();
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.empty())
      EXPECT_EQ(run.out, "");
    else
      EXPECT_EQ(run.out.rfind(kPlain + ": " + c.out, 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(seen[0].result, c.result);
    if (c.result == success) {
      EXPECT_TRUE(seen[0].module_after == copy) << "module file holds " << seen[0].module_after.size() << " bytes";
      EXPECT_EQ(seen[1].request_fds, 1) << "no second request";
    }
  }

  // Several libraries: each is reported, and the run ends with the highest
  // status among them.
  FakeDaemon daemon({kept});
  Outcome several = vrel_client({"--socket", daemon.socket_path(), "prepare", dir.file("missing.so"), kPlain});
  daemon.finish_all();
  EXPECT_EQ(several.status, 4);
  EXPECT_EQ(several.err, "vrel_client: " + dir.file("missing.so") + ": No such file or directory\n");
  EXPECT_EQ(several.out.rfind(kPlain + ": a copy is cached already", 0), 0u) << several.out;
}

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Every defined function's address in the copy maps back to its address
// in the library file.
std::map<std::string, std::string> functions_of(const std::string& path) {
  Outcome nm = run_program("/usr/bin/nm", {"--defined-only", path});
  EXPECT_EQ(nm.status, 0) << nm.err;
  std::map<std::string, std::string> functions;
  std::istringstream lines(nm.out);
  std::string address, kind, name;
  while (lines >> address >> kind >> name)
    if (kind == "T" || kind == "t") functions[name] = address;
  return functions;
}

TEST(VrelClientSymbolize, MapsTheCopysAddressesToTheLibrarys) {
  TempDir dir;
  const std::string copy = dir.file("copy.so");
  Outcome prepared = vrel_client({"prepare", "--seed", "7", kRelocatable, "--output", copy});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  auto in_library = functions_of(kRelocatable);
  auto in_copy = functions_of(copy);
  ASSERT_GE(in_library.count("velmora_test_step_8"), 1u);
  ASSERT_EQ(in_copy.size(), in_library.size());

  std::vector<std::string> args = {"symbolize", copy};
  for (const auto& [name, address] : in_copy) {
    args.push_back(address);  // as nm prints it: hexadecimal without 0x
    ASSERT_EQ(in_library.count(name), 1u) << name;
  }
  Outcome run = vrel_client(args);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::map<std::uint64_t, std::uint64_t> mapped;
  std::string from, to;
  while (lines >> from >> to) mapped[std::stoull(from, nullptr, 16)] = std::stoull(to, nullptr, 16);
  // The library kept its relocations, so its copy moved its functions: the
  // mapping is no identity.
  ASSERT_NE(prepared.out.find(": randomized, "), std::string::npos) << prepared.out;
  std::size_t moved = 0;
  for (const auto& [name, address] : in_copy) moved += address != in_library[name];
  EXPECT_GT(moved, in_copy.size() / 2) << prepared.out;
  for (const auto& [name, address] : in_copy) {
    SCOPED_TRACE(name);
    auto it = mapped.find(std::stoull(address, nullptr, 16));
    ASSERT_NE(it, mapped.end()) << run.out;
    EXPECT_EQ(it->second, std::stoull(in_library[name], nullptr, 16));
  }

  // A copy read through a descriptor of this process's, as a running
  // program's is read through /proc/PID/fd/N.
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string by_fd = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  Outcome through_proc = vrel_client({"symbolize", by_fd, in_copy["velmora_test_answer"]});
  ::close(fd);
  EXPECT_EQ(through_proc.status, 0) << through_proc.err;
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%llx\n", std::stoull(in_library["velmora_test_answer"], nullptr, 16));
  EXPECT_EQ(through_proc.out.substr(through_proc.out.find(' ') + 1), expected);

  // A file that is no prepared copy: said once, however many addresses.
  Outcome no_copy = vrel_client({"symbolize", kRelocatable, "0x10", "0x20", "0x30"});
  EXPECT_EQ(no_copy.status, 1);
  EXPECT_EQ(no_copy.out, "");
  EXPECT_EQ(no_copy.err.rfind("vrel_client: " + kRelocatable + ": ", 0), 0u) << no_copy.err;
  EXPECT_EQ(count_lines(no_copy.err), 1u) << no_copy.err;

  for (const std::string& missing : {dir.file("missing.so"), dir.path()}) {
    Outcome bad = vrel_client({"symbolize", missing, "0x10"});
    EXPECT_EQ(bad.status, 4);
    EXPECT_EQ(bad.out, "");
  }
}

}  // namespace
}  // namespace velmora::test
