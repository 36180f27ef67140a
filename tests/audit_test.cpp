// The audit module (LD_AUDIT=libvelmora_audit.so.1) in unmodified programs:
// tests/audit_probe/program, whose DT_NEEDED holds a large library that
// needs another through its $ORIGIN, run with and without the module,
// against the real daemon and against stand-ins that fail in every way.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_clients.hpp"
#include "support/daemon_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/elf_image.hpp"
#include "support/fake_daemon.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kProbeDir = VELMORA_AUDIT_PROBE_DIR;
const std::string kProgram = kProbeDir + "/program";
const std::string kBig = kProbeDir + "/lib/libaudit_big.so";
const std::string kDep = kProbeDir + "/lib/deps/libaudit_dep.so";
const std::string kLate = kProbeDir + "/lib/libaudit_late.so";
const std::string kLateDep = kProbeDir + "/lib/deps/libaudit_late_dep.so";
// The probe's large libraries are a little over 4 MiB, libc under 3 MiB.
const std::string kTestThreshold = "VELMORA_MIN_SIZE=3M";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs `program` with `args` under /usr/bin/env with `environment` (each
// "NAME=value"), bounded at 20 s by timeout(1): status 124 is a program
// that did not end in time.
Outcome run_with(const std::vector<std::string>& environment, const std::string& program,
                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> all{"20", "/usr/bin/env"};
  all.insert(all.end(), environment.begin(), environment.end());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/timeout", all);
}

Outcome run_plain(const std::vector<std::string>& args = {}) { return run_with({}, kProgram, args); }

// A deadline no answer of a stand-in or of the daemon reaches on a busy
// machine (a test that means the module to give up sets its own).
const std::string kGenerousDeadline = "VELMORA_AUDIT_TIMEOUT_MS=20000";

// Through the module, with the tests' threshold and deadline and its
// failures on standard error.
Outcome run_audited(std::vector<std::string> environment, const std::vector<std::string>& args = {}) {
  environment.insert(environment.begin(),
                     {"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold, kGenerousDeadline, "VELMORA_AUDIT_DEBUG=1"});
  return run_with(environment, kProgram, args);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const Outcome& run, const std::string& line) {
  for (const auto& l : lines_of(run.out))
    if (l == line) return true;
  return false;
}

// The probe's output without the module's own mapping.
std::string without_module(const std::string& out) {
  std::string kept;
  for (const auto& line : lines_of(out))
    if (line.find("libvelmora_audit") == std::string::npos) kept += line + "\n";
  return kept;
}

int descriptors_of(const Outcome& run) {
  for (const auto& line : lines_of(run.out))
    if (line.rfind("descriptors ", 0) == 0) return std::stoi(line.substr(12));
  return -1;
}

// --- Every failure is the plain load -----------------------------------

struct Failure {
  const char* name;
  // The stand-in's reply to the request for the large library; nothing
  // when there is no daemon at all.
  std::optional<FakeDaemon::Script> script;
  std::vector<std::string> environment;
};

std::vector<unsigned char> found_reply() { return {3, 0, 0, 0, 0, 0, 0, 0, 0}; }

FakeDaemon::Script found_with_copy(std::string copy, FakeDaemon::Descriptor descriptor = FakeDaemon::Descriptor::Auto) {
  return FakeDaemon::Script(found_reply(), 1, FakeDaemon::After::Close, std::move(copy), descriptor);
}

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class AuditFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(AuditFailure, ProgramRunsAsWithoutTheModule) {
  const Failure& failure = GetParam();
  const Outcome plain = run_plain();
  ASSERT_EQ(plain.status, 0) << plain.err;

  TempDir nowhere;
  std::optional<FakeDaemon> daemon;
  if (failure.script) daemon.emplace(*failure.script);
  std::vector<std::string> environment = failure.environment;
  environment.push_back("VELMORA_AUDIT_SOCKET=" + (daemon ? daemon->socket_path() : nowhere.file("none")));

  const Outcome audited = run_audited(environment);
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(without_module(audited.out), plain.out);
  EXPECT_NE(audited.err.find("velmora_audit: " + kBig), std::string::npos) << audited.err;
  if (daemon) {
    const FakeDaemon::Seen& seen = daemon->finish();
    EXPECT_TRUE(seen.connected);
    EXPECT_EQ(seen.request, std::vector<unsigned char>{1});
    EXPECT_EQ(seen.request_fds, 1);
  }
}

std::string big_cut_to(std::size_t size) { return file_bytes(kBig).substr(0, size); }

// The large library's bytes with one byte of its build ID changed: another
// build's copy, in every other byte the file's.
std::string big_of_another_build() {
  ElfImage image(file_bytes(kBig));
  image.bytes()[image.build_id_offset()] ^= 1;
  return image.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    EveryFailure, AuditFailure,
    ::testing::Values(
        Failure{"NoDaemon", std::nullopt, {}},
        Failure{"NoFile", FakeDaemon::Script({4}), {}},
        Failure{"NewIsDeclined", FakeDaemon::Script({2}, 1), {}},
        Failure{"ClosedWithoutReply", FakeDaemon::Script(), {}},
        Failure{"FoundWithoutDescriptor", FakeDaemon::Script(found_reply(), 0), {}},
        // A copy that passes every proof, so that only the reply's length refuses it.
        Failure{"OverlongReply",
                FakeDaemon::Script({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, FakeDaemon::After::Close, file_bytes(kBig)),
                {}},
        Failure{"UnsealedCopy", found_with_copy(file_bytes(kBig), FakeDaemon::Descriptor::UnsealedMemfd), {}},
        Failure{"FifoCopy", found_with_copy("", FakeDaemon::Descriptor::Fifo), {}},
        Failure{"CopyCutTo4KiB", found_with_copy(big_cut_to(4096)), {}},
        Failure{"CopyCutToHalf", found_with_copy(big_cut_to(file_bytes(kBig).size() / 2)), {}},
        Failure{"CopyThatIsNotElf", found_with_copy(std::string(8192, 'x')), {}},
        Failure{"CopyOfAnotherLibrary", found_with_copy(file_bytes(kLate)), {}},
        Failure{"CopyOfAnotherBuild", found_with_copy(big_of_another_build()), {}},
        // Bounded by the module's deadline: the stand-in never answers.
        Failure{"StalledDaemon",
                FakeDaemon::Script({}, 0, FakeDaemon::After::Hang),
                {"VELMORA_AUDIT_TIMEOUT_MS=300"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A listening socket that nobody accepts on: how many connections were made
// to it.
class Listener {
 public:
  Listener() : path_(dir_.file("s")) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on " + path_);
  }
  ~Listener() { ::close(fd_); }
  const std::string& path() const { return path_; }
  int connections() {
    int count = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(c);
    return count;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Audit, LibrariesBelowTheThresholdAreNeverAskedFor) {
  Listener listener;
  // The default threshold is above the probe's largest library.
  const Outcome audited = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, "VELMORA_AUDIT_SOCKET=" + listener.path()},
                                   kProgram, {"--dlopen", kLate});
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(audited, "late 7")) << audited.out;
  EXPECT_EQ(listener.connections(), 0);
}

TEST(Audit, OffSwitchAndSilenceByDefault) {
  Listener listener;
  Outcome off = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, "VELMORA_AUDIT=off", kTestThreshold,
                          "VELMORA_AUDIT_SOCKET=" + listener.path()},
                         kProgram);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(listener.connections(), 0);
  // A daemon that does not answer: the plain load, and not a word.
  Outcome quiet = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold,
                            "VELMORA_AUDIT_TIMEOUT_MS=100", "VELMORA_AUDIT_SOCKET=" + listener.path()},
                           kProgram);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(has_line(quiet, "answer 42"));
  // After the first library's time-out, no other waits for the daemon.
  EXPECT_EQ(listener.connections(), 1);
}

TEST(Audit, ModuleLinksNothing) {
  const Outcome dynamic = run_program("/usr/bin/readelf", {"-d", "-W", VELMORA_AUDIT_MODULE});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  EXPECT_EQ(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  EXPECT_NE(dynamic.out.find("[libvelmora_audit.so.1]"), std::string::npos) << dynamic.out;
}

// --- What the module leaves alone -------------------------------------

struct Filtered {
  const char* action;  // seccomp_exec's: what socket and connect get
};

void PrintTo(const Filtered& filtered, std::ostream* out) { *out << filtered.action; }

class AuditUnderSeccomp : public ::testing::TestWithParam<Filtered> {};

TEST_P(AuditUnderSeccomp, ProgramStartsAsWithoutTheModule) {
  // A filter that kills at socket or connect (systemd's SystemCallFilter=
  // kills by default) or fails them: the module asks nothing while one is
  // in force, and the program starts as without it.
  const std::string filtered = kProbeDir + "/seccomp_exec";
  const Outcome plain = run_with({}, filtered, {GetParam().action, kProgram});
  ASSERT_EQ(plain.status, 0) << plain.err;
  Listener listener;
  const Outcome audited = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold, "VELMORA_AUDIT_DEBUG=1",
                                    "VELMORA_AUDIT_SOCKET=" + listener.path()},
                                   filtered, {GetParam().action, kProgram});
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(without_module(audited.out), plain.out);
  EXPECT_NE(audited.err.find(kBig + ": a seccomp filter is in force"), std::string::npos) << audited.err;
  EXPECT_EQ(listener.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Filters, AuditUnderSeccomp, ::testing::Values(Filtered{"kill"}, Filtered{"eperm"}),
                         [](const auto& info) { return std::string(info.param.action); });

struct Threshold {
  const char* name;
  std::vector<std::string> environment;
  bool asked;  // whether the probe's large library (a little over 4 MiB) is asked for
};

void PrintTo(const Threshold& threshold, std::ostream* out) { *out << threshold.name; }

class AuditThreshold : public ::testing::TestWithParam<Threshold> {};

TEST_P(AuditThreshold, OneSettingForTheModuleAndVelmoraDlopen) {
  Listener listener;
  std::vector<std::string> environment{"LD_AUDIT=" VELMORA_AUDIT_MODULE, "VELMORA_AUDIT_TIMEOUT_MS=100",
                                       "VELMORA_AUDIT_SOCKET=" + listener.path()};
  environment.insert(environment.end(), GetParam().environment.begin(), GetParam().environment.end());
  const Outcome audited = run_with(environment, kProgram);
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(listener.connections(), GetParam().asked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, AuditThreshold,
    ::testing::Values(Threshold{"Default", {}, false},
                      Threshold{"Shared", {"VELMORA_MIN_SIZE=3M"}, true},
                      Threshold{"OlderName", {"VELMORA_AUDIT_MIN_SIZE=3M"}, true},
                      // The shared variable holds wherever it is set, before or after the older one.
                      Threshold{"SharedBeforeOlder", {"VELMORA_MIN_SIZE=8M", "VELMORA_AUDIT_MIN_SIZE=3M"}, false},
                      Threshold{"OlderBeforeShared", {"VELMORA_AUDIT_MIN_SIZE=3M", "VELMORA_MIN_SIZE=8M"}, false},
                      // Set, the shared variable holds even where it is no size: the default.
                      Threshold{"SharedUnreadable", {"VELMORA_MIN_SIZE=lots", "VELMORA_AUDIT_MIN_SIZE=3M"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Audit, CopyThatProcDoesNotNameIsNotGiven) {
  // In a pid namespace of its own, under the /proc of another, the
  // process's /proc/PID/fd/N is another process's descriptor (or none):
  // the copy is not given, and the program starts as without the module.
  // A user makes it inside a user namespace of its own.
  std::vector<std::string> unshare{"--pid", "--fork"};
  if (run_program("/usr/bin/unshare", {"--pid", "--fork", "/bin/true"}).status != 0)
    unshare.insert(unshare.begin(), {"--user", "--map-root-user"});
  auto with_program = [&](const std::string& program) {
    auto all = unshare;
    all.push_back(program);
    return all;
  };
  if (run_program("/usr/bin/unshare", with_program("/bin/true")).status != 0)
    GTEST_SKIP() << "unshare cannot make a pid namespace here";
  const Outcome plain = run_plain();
  ASSERT_EQ(plain.status, 0) << plain.err;
  FakeDaemon daemon(found_with_copy(file_bytes(kBig)));
  const Outcome audited = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold, kGenerousDeadline,
                                    "VELMORA_AUDIT_DEBUG=1", "VELMORA_AUDIT_SOCKET=" + daemon.socket_path()},
                                   "/usr/bin/unshare", with_program(kProgram));
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(without_module(audited.out), plain.out);
  EXPECT_NE(audited.err.find(kBig + ": /proc does not name the copy"), std::string::npos) << audited.err;
  EXPECT_TRUE(daemon.finish().connected);
}

// --- Against the real daemon ------------------------------------------

class AuditWithDaemon : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    start();
  }

  // Fills the daemon's copy of `path` with the file's own bytes, as root.
  void fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_TRUE(fill_as_root(fd, 0, file_bytes(path)));
    ::close(fd);
  }
};

TEST_F(AuditWithDaemon, NeededLibraryComesFromTheCopyAndItsDependencyFromItsOwnFile) {
  fill(kBig);
  const Outcome plain = run_plain();
  const Outcome audited = run_audited({});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(audited, "answer 42")) << audited.out;
  EXPECT_TRUE(has_line(plain, "map " + kBig));
  EXPECT_FALSE(has_line(audited, "map " + kBig)) << audited.out;
  EXPECT_NE(audited.out.find("map /memfd:"), std::string::npos) << audited.out;
  // The dependency, found through the copy's $ORIGIN, is the same file, and
  // the loader knows every object by the same name as without the module.
  EXPECT_TRUE(has_line(audited, "map " + kDep)) << audited.out;
  EXPECT_TRUE(has_line(audited, "object " + kDep)) << audited.out;
  EXPECT_TRUE(has_line(audited, "object " + kBig)) << audited.out;
  // One descriptor for the copy, nothing else.
  EXPECT_EQ(descriptors_of(audited), descriptors_of(plain) + 1);
}

TEST_F(AuditWithDaemon, LaterDlopenGoesThroughTheModule) {
  fill(kBig);
  fill(kLate);
  const Outcome plain = run_plain({"--dlopen", kLate});
  const Outcome audited = run_audited({}, {"--dlopen", kLate});
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(plain, "late 7"));
  EXPECT_TRUE(has_line(audited, "late 7")) << audited.out;
  EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
  // The late library's own $ORIGIN dependency is its file, though the
  // loader names the copy it opened by path /proc/PID/fd/N.
  EXPECT_TRUE(has_line(audited, "map " + kLateDep)) << audited.out;
  EXPECT_EQ(descriptors_of(audited), descriptors_of(plain) + 2);
  // Asked again in the same process, the same object, no new descriptor.
  const Outcome twice = run_audited({}, {"--dlopen", kLate, "--dlopen", kLate});
  EXPECT_EQ(descriptors_of(twice), descriptors_of(audited));
}

std::vector<std::string> objects_of(const Outcome& run) {
  std::vector<std::string> objects;
  for (const auto& line : lines_of(run.out))
    if (line.rfind("object ", 0) == 0) objects.push_back(line);
  return objects;
}

TEST_F(AuditWithDaemon, ProgramsOwnFileOverAKeptCopyIsNeverLoaded) {
  fill(kBig);
  // The large library is loaded (its copy kept), the program then puts
  // files of its own on the copy's descriptor number and loads the library
  // again by another spelling of its path: as without the module, that is
  // the object already loaded, whatever now sits at the number.
  const std::string again = kProbeDir + "/lib/../lib/libaudit_big.so";
  for (const std::string& other : {std::string("/etc/hostname"), kLateDep}) {
    SCOPED_TRACE(other);
    const std::vector<std::string> args{"--replace-copies", other, "--dlopen", again};
    const Outcome plain = run_plain(args);
    const Outcome audited = run_audited({}, args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(audited.status, 0) << audited.err;
    EXPECT_TRUE(has_line(plain, "late -1")) << plain.out;
    EXPECT_TRUE(has_line(audited, "late -1")) << audited.out;
    EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
    EXPECT_FALSE(has_line(audited, "map " + kBig)) << audited.out;
  }
}

std::string opens_of(const Outcome& run) {
  for (const auto& line : lines_of(run.out))
    if (line.rfind("opens ", 0) == 0) return line;
  return "";
}

TEST_F(AuditWithDaemon, CopiesTakeNoneOfTheLowDescriptorNumbers) {
  fill(kBig);
  fill(kLate);
  // Started with standard input and standard error closed, the program's
  // own opens get the numbers they get without the module: a copy kept at
  // 2 would be a child's standard error once exec closed it.
  auto run_closed = [](std::vector<std::string> environment) {
    std::vector<std::string> args{"20", "/bin/sh", "-c", "exec \"$@\" <&- 2>&-", "sh", "/usr/bin/env"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {kProgram, "--dlopen", kLate, "--opens"});
    return run_program("/usr/bin/timeout", args);
  };
  const Outcome plain = run_closed({});
  const Outcome audited = run_closed({"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(audited.status, 0);
  ASSERT_NE(opens_of(plain), "") << plain.out;
  EXPECT_EQ(opens_of(audited), opens_of(plain)) << audited.out;
  EXPECT_NE(audited.out.find("map /memfd:"), std::string::npos) << audited.out;
  EXPECT_EQ(descriptors_of(audited), descriptors_of(plain) + 2);
}

TEST_F(AuditWithDaemon, VelmoraDlopenCopyIsNotAskedForAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the program links libtsan, whose static TLS does not fit beside any audit module's namespace "
                  "(the loader refuses to start it)";
#endif
  // velmora_dlopen hands the loader its copy as /proc/PID/fd/N: a memory
  // file, never a library the daemon keeps, so the module leaves it alone
  // (before, root's request for it made the daemon create an entry keyed on
  // the copy and log the declined filling).
  const std::string program = VELMORA_DLOPEN_PROGRAM;
  const std::string plugin = program.substr(0, program.rfind('/')) + "/plugins/libplug.so";
  fill(plugin);
  const Outcome run = run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, "VELMORA_AUDIT_MIN_SIZE=1K", "VELMORA_AUDIT_DEBUG=1",
                                "VELMORA_MIN_SIZE=1K"},
                               program, {kSocketPath, plugin});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("source 1 name /proc/"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("velmora_audit: /proc/"), std::string::npos) << run.err;
}

TEST_F(AuditWithDaemon, NewIsDeclinedAndTheProgramRunsPlainly) {
  // Root's request for a library nobody filled is answered New.
  const Outcome plain = run_plain();
  const Outcome audited = run_audited({});
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(without_module(audited.out), plain.out);
  // The declined filling left nothing behind: the next root asks anew.
  const Outcome again = run_audited({});
  EXPECT_NE(again.err.find("(New)"), std::string::npos) << again.err;
}

// Starts the probe with --wait; its pid, with its standard input's write
// end in *input and its output in *output.
pid_t start_waiting_probe(int* input, int* output) {
  // Made before the fork: the child of a process with threads only
  // duplicates descriptors and runs the program.
  std::vector<std::string> args{kProgram, "--dlopen", kLate, "--wait"};
  std::vector<std::string> environment{"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold};
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  for (auto& variable : environment) envp.push_back(variable.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  *input = in[1];
  *output = out[0];
  return pid;
}

TEST_F(AuditWithDaemon, DebuggerAttachesAndListsTheCopies) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/gdb on this machine";
  fill(kBig);
  fill(kLate);
  int input = -1, output = -1;
  pid_t pid = start_waiting_probe(&input, &output);
  ASSERT_GT(pid, 0);
  // Wait (at most 20 s) for "ready".
  std::string seen;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    pollfd watched{output, POLLIN, 0};
    if (::poll(&watched, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(output, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_NE(seen.find("ready\n"), std::string::npos) << seen;
  const Outcome gdb = run_program("/usr/bin/timeout", {"-s", "KILL", "20", "/usr/bin/gdb", "-nx", "-batch", "-p",
                                                       std::to_string(pid), "-ex", "info sharedlibrary"});
  ::close(input);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(output);
  EXPECT_EQ(gdb.status, 0) << gdb.err;
  // Every copy, and the library found through the $ORIGIN of the one
  // opened by path, goes by its file's name, from which gdb reads symbols.
  for (const std::string& file : {kBig, kLate, kLateDep}) EXPECT_NE(gdb.out.find(file), std::string::npos) << gdb.out;
  EXPECT_EQ(gdb.out.find("/proc/"), std::string::npos) << gdb.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : "";
}

// The probe program with args, through the module where audited, as root
// or as a user (uid and gid 65534, through setpriv), in the directory
// directory where one is given.
Outcome run_probe_as(bool user, bool audited, const std::vector<std::string>& args,
                     const std::string& directory = "") {
  std::vector<std::string> environment;
  if (!directory.empty()) environment.push_back("--chdir=" + directory);
  if (audited)
    environment.insert(environment.end(),
                       {"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold, kGenerousDeadline, "VELMORA_AUDIT_DEBUG=1"});
  if (!user) return run_with(environment, kProgram, args);
  std::vector<std::string> as_user{"--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
  as_user.insert(as_user.end(), args.begin(), args.end());
  return run_with(environment, "/usr/bin/setpriv", as_user);
}

// Whether a user (uid 65534) can run the probe program and read its
// libraries (a checkout in a directory of root's own cannot).
bool user_reaches_probe() {
  return run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x",
                                          kProgram, "-a", "-r", kLate})
             .status == 0;
}

#define SKIP_UNLESS_USER_REACHES_PROBE(user) \
  if ((user) && !user_reaches_probe())      \
  GTEST_SKIP() << "uid 65534 cannot run " << kProgram << " (through setpriv) in this checkout"

TEST_F(AuditWithDaemon, ObjectsKeepTheNamesPlainLoadingGivesThem) {
  fill(kBig);
  fill(kLate);
  // The late library is opened by path, from its copy; its dependency is
  // found through that copy's $ORIGIN. Both are known to the loader by the
  // names plain loading gives them, and the name dladdr gives for the late
  // library's code leads to its file (a program that finds its own files
  // from there, as the Java launcher's libjvm does, works as without the
  // module). The same for a user, whom the daemon gives root's copies.
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "as a user" : "as root");
    SKIP_UNLESS_USER_REACHES_PROBE(user);
    const Outcome plain = run_probe_as(user, false, {"--dlopen", kLate});
    const Outcome audited = run_probe_as(user, true, {"--dlopen", kLate});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(audited.status, 0) << audited.err;
    EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
    EXPECT_TRUE(has_line(plain, "home " + real_path(kLate))) << plain.out;
    EXPECT_TRUE(has_line(audited, "home " + real_path(kLate))) << audited.out;
    EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
    // Loaded again by that name: the same object.
    const Outcome twice = run_probe_as(user, true, {"--dlopen", kLate, "--dlopen", kLate});
    EXPECT_EQ(objects_of(twice), objects_of(plain)) << twice.out;
    EXPECT_EQ(descriptors_of(twice), descriptors_of(audited));
  }
}

TEST_F(AuditWithDaemon, LibraryOpenedByARelativePathKeepsThePlainNames) {
  fill(kLate);
  // Opened by a path relative to the working directory: the copy keeps
  // that name, and its dependency, found through $ORIGIN, the absolute name
  // the loader makes of the working directory and that path's directory.
  const std::string probe_dir = real_path(kProbeDir);
  const std::vector<std::string> args{"--dlopen", "lib/libaudit_late.so"};
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "as a user" : "as root");
    SKIP_UNLESS_USER_REACHES_PROBE(user);
    const Outcome plain = run_probe_as(user, false, args, probe_dir);
    const Outcome audited = run_probe_as(user, true, args, probe_dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(audited.status, 0) << audited.err;
    EXPECT_TRUE(has_line(plain, "object " + probe_dir + "/lib/deps/libaudit_late_dep.so")) << plain.out;
    EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
    EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
  }
}

TEST_F(AuditWithDaemon, JavaStartsWithItsVirtualMachineFromACopy) {
  // Every Java runtime installed here, by its home's bin/java (with
  // lib/server/libjvm.so beside it).
  std::vector<std::string> homes;
  if (DIR* jvms = ::opendir("/usr/lib/jvm")) {
    while (const dirent* e = ::readdir(jvms)) {
      const std::string home = std::string("/usr/lib/jvm/") + e->d_name;
      struct stat st;
      if (e->d_name[0] != '.' && ::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          ::access((home + "/bin/java").c_str(), X_OK) == 0 && ::access((home + "/lib/server/libjvm.so").c_str(), R_OK) == 0)
        homes.push_back(home);
    }
    ::closedir(jvms);
  }
  if (homes.empty()) GTEST_SKIP() << "no Java runtime (/usr/lib/jvm/*/bin/java beside lib/server/libjvm.so) on this machine";
  for (const std::string& home : homes) {
    SCOPED_TRACE(home);
    fill(home + "/lib/server/libjvm.so");
    // The launcher loads libjvm by its path; HotSpot finds its home from
    // the real path of the name dladdr gives for its own code.
    const std::vector<std::string> args{"-Xshare:off", "-version"};
    const Outcome plain = run_with({}, home + "/bin/java", args);
    const std::uint64_t hits = statistic(daemon_->statistics(), "hits").value_or(0);
    const Outcome audited =
        run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, kGenerousDeadline, "VELMORA_AUDIT_DEBUG=1"}, home + "/bin/java", args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(audited.status, 0) << audited.err;
    EXPECT_EQ(audited.err, plain.err);
    const std::string line = daemon_->statistics();
    EXPECT_EQ(statistic(line, "hits").value_or(0), hits + 1) << line;
  }
}

TEST_F(AuditWithDaemon, ForkedChildNamesItsInheritedCopiesWithItsOwnPid) {
  fill(kBig);
  // The child loads the large library again by another spelling of its
  // path once the parent has closed its own descriptors: the name of the
  // copy it inherited is made for its pid (the parent's no longer names
  // it), and no other descriptor is opened for it.
  const std::string again = kProbeDir + "/lib/../lib/libaudit_big.so";
  const std::vector<std::string> args{"--fork", "--dlopen", again};
  const Outcome plain = run_plain(args);
  const Outcome audited = run_audited({}, args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(audited, "late -1")) << audited.out;
  EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
  EXPECT_EQ(descriptors_of(audited), descriptors_of(plain) + 1) << audited.out;
  const std::string line = daemon_->statistics();
  EXPECT_EQ(statistic(line, "hits").value_or(0), 1u) << line;
}

TEST_F(AuditWithDaemon, LibraryLoadedAndUnloadedAgainAndAgainFindsItsDependency) {
  fill(kLate);
  // Each load of the late library by path finds its dependency through
  // the copy's $ORIGIN, however often it was unloaded before.
  const Outcome audited = run_audited({}, {"--cycles", "300", kLate});
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(audited, "cycles 300")) << audited.out;
  EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
}

TEST(Audit, PathTooLongToPadKeepsTheCopysProcName) {
  // A path of 4094 characters (the longest the kernel opens is 4095): an
  // answer with room for it would be longer than that, so the copy is
  // opened, and known, by its plain /proc/PID/fd/N instead.
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string name = "libaudit_late_long_name.so";  // as long as "deps/libaudit_late_dep.so"
  std::string directory = std::string(cwd) + "/" + dir.path();
  const std::size_t directory_length = 4094 - 1 - name.size();
  while (directory.size() < directory_length) {
    const std::size_t left = directory_length - directory.size();
    const std::size_t part = left > 201 ? 100 : left > 101 ? left / 2 : left - 1;
    directory += "/" + std::string(part, 'd');
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << directory.size();
  }
  ASSERT_EQ(directory.size(), directory_length);
  const std::string path = directory + "/" + name;
  ASSERT_EQ(::symlink(kLate.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink((kProbeDir + "/lib/deps").c_str(), (directory + "/deps").c_str()), 0);

  FakeDaemon daemon(std::vector<FakeDaemon::Script>{FakeDaemon::Script({4}), found_with_copy(file_bytes(kLate))});
  const Outcome plain = run_plain({"--dlopen", path});
  const Outcome audited = run_audited({"VELMORA_AUDIT_SOCKET=" + daemon.socket_path()}, {"--dlopen", path});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_TRUE(has_line(plain, "late 7")) << plain.out;
  EXPECT_TRUE(has_line(audited, "late 7")) << audited.out;
  EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
  EXPECT_TRUE(has_line(audited, "map " + kLateDep)) << audited.out;
  EXPECT_NE(audited.out.find("object /proc/"), std::string::npos) << audited.out;
  EXPECT_TRUE(daemon.finish_all()[1].connected);
}

TEST(Audit, UnloadedCopyLeavesNoInstanceToKeep) {
  // Once the late library's object is unloaded no instance of it is left:
  // after its copy's descriptor is gone too, it loads again, from whatever
  // copy the daemon has now (here a fresh one of the same bytes).
  FakeDaemon daemon(std::vector<FakeDaemon::Script>{
      FakeDaemon::Script({4}), found_with_copy(file_bytes(kLate)), found_with_copy(file_bytes(kLate))});
  const std::vector<std::string> args{"--dlopen", kLate, "--dlclose", "--close-range", "--dlopen", kLate};
  const Outcome plain = run_plain(args);
  const Outcome audited = run_audited({"VELMORA_AUDIT_SOCKET=" + daemon.socket_path()}, args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(plain.out.find("late unloaded"), std::string::npos) << plain.out;
  EXPECT_EQ(audited.out.find("late unloaded"), std::string::npos) << audited.out;
  EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
  EXPECT_FALSE(has_line(audited, "map " + kLate)) << audited.out;
  const auto& seen = daemon.finish_all();
  EXPECT_TRUE(seen[2].connected);
}

// Whether this process may open the files of its own mappings through
// /proc/self/map_files (the kernel asks for CAP_SYS_ADMIN or
// CAP_CHECKPOINT_RESTORE in the initial user namespace).
bool map_files_open() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // Only a mapping of a file (one with an inode) has an entry there.
    std::istringstream fields(line);
    std::string range, flags, offset, device, inode;
    fields >> range >> flags >> offset >> device >> inode;
    if (inode == "0") continue;
    int fd = ::open(("/proc/self/map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  return false;
}

struct LostCopy {
  const char* name;
  // Whether the copy is of the late library, loaded by path, rather than
  // of the large library the program needs (found by the loader's search).
  bool by_path;
  // Whether the stand-in, asked again, answers with a fresh copy of the
  // same bytes (another file to the loader) rather than not at all (it
  // closes the connection, as a daemon that stops does).
  bool another_copy;
  // Run in a user namespace of its own, where the process is root but
  // holds no capability in the initial one, so that /proc/self/map_files
  // cannot be opened.
  bool own_user_namespace;
};

void PrintTo(const LostCopy& lost, std::ostream* out) { *out << lost.name; }

class AuditLostCopy : public ::testing::TestWithParam<LostCopy> {};

TEST_P(AuditLostCopy, FileLoadedFromACopyIsNeverLoadedAgain) {
  const LostCopy& lost = GetParam();
  const std::string& library = lost.by_path ? kLate : kBig;
  std::vector<FakeDaemon::Script> scripts;
  if (lost.by_path) scripts.push_back(FakeDaemon::Script({4}));  // the large library: NoFile
  scripts.push_back(found_with_copy(file_bytes(library)));
  // Asked again: a fresh copy, or a connection closed at once (where the
  // module can open the copy through map_files, it asks nothing more).
  const bool map_files = !lost.own_user_namespace && map_files_open();
  if (lost.another_copy)
    scripts.push_back(found_with_copy(file_bytes(library)));
  else if (!map_files)
    scripts.push_back(FakeDaemon::Script());
  FakeDaemon daemon(scripts);
  // The library came from a copy; the program closes every descriptor,
  // the copy's too, and loads the library by another path. Without the
  // module that is the object already loaded; with it, the copy's object
  // is found again (through /proc/self/map_files where this process may
  // open it), or the load is refused: never a second instance, whose
  // constructors would run again beside the first.
  const std::string again = kProbeDir + "/lib/../lib/" + library.substr(library.rfind('/') + 1);
  std::vector<std::string> args{"--close-range", "--dlopen", again};
  if (lost.by_path) args.insert(args.begin(), {"--dlopen", kLate});
  const Outcome plain = run_plain(args);
  std::vector<std::string> environment{"LD_AUDIT=" VELMORA_AUDIT_MODULE, kTestThreshold, kGenerousDeadline,
                                       "VELMORA_AUDIT_DEBUG=1", "VELMORA_AUDIT_SOCKET=" + daemon.socket_path()};
  Outcome audited;
  if (lost.own_user_namespace) {
    if (run_program("/usr/bin/unshare", {"--user", "--map-root-user", "/bin/true"}).status != 0)
      GTEST_SKIP() << "unshare --user --map-root-user cannot make a user namespace here";
    std::vector<std::string> unshared{"--user", "--map-root-user", kProgram};
    unshared.insert(unshared.end(), args.begin(), args.end());
    audited = run_with(environment, "/usr/bin/unshare", unshared);
  } else {
    audited = run_with(environment, kProgram, args);
  }
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  const std::string found = lost.by_path ? "late 7" : "late -1";
  EXPECT_TRUE(has_line(plain, found)) << plain.out;
  EXPECT_FALSE(has_line(audited, "map " + library)) << audited.out;
  EXPECT_EQ(objects_of(audited), objects_of(plain)) << audited.out;
  std::string last_load;
  for (const auto& line : lines_of(audited.out))
    if (line.rfind("late ", 0) == 0) last_load = line;
  if (map_files) {
    EXPECT_EQ(last_load, found) << audited.out;
  } else {
    EXPECT_EQ(last_load, "late unloaded") << audited.out;
    EXPECT_NE(audited.err.find("no name reaches now"), std::string::npos) << audited.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterCloseRange, AuditLostCopy,
    ::testing::Values(LostCopy{"NoDaemon", false, false, false}, LostCopy{"NoDaemonNoMapFiles", false, false, true},
                      LostCopy{"AnotherCopyNoMapFiles", false, true, true},
                      LostCopy{"ByPathNoDaemon", true, false, false},
                      LostCopy{"ByPathNoDaemonNoMapFiles", true, false, true},
                      LostCopy{"ByPathAnotherCopyNoMapFiles", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditWithDaemon, ClangCompilesTheSameObjectThroughTheModule) {
  const char* clang = "/usr/bin/clang-19";
  const char* llvm = "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1";
  const char* clang_cpp = "/usr/lib/x86_64-linux-gnu/libclang-cpp.so.19.1";
  if (::access(clang, X_OK) != 0 || ::access(llvm, R_OK) != 0 || ::access(clang_cpp, R_OK) != 0)
    GTEST_SKIP() << "clang-19 with libLLVM.so.19.1 and libclang-cpp.so.19.1 is not installed here";
  // Every library of clang-19 past the module's default threshold.
  fill(llvm);
  fill(clang_cpp);
  for (const char* other : {"/usr/lib/x86_64-linux-gnu/libz3.so.4", "/usr/lib/x86_64-linux-gnu/libicudata.so.72"})
    if (::access(other, R_OK) == 0) fill(other);
  const std::string dir = sandbox_scratch();
  write_file(dir + "/small.c", "int twice(int x) { return 2 * x; }\n");
  const std::vector<std::string> args{"-c", "-O2", dir + "/small.c", "-o"};
  auto with_output = [&](const std::string& object) {
    auto all = args;
    all.push_back(object);
    return all;
  };
  const Outcome plain = run_with({}, clang, with_output(dir + "/plain.o"));
  const Outcome audited =
      run_with({"LD_AUDIT=" VELMORA_AUDIT_MODULE, "VELMORA_AUDIT_DEBUG=1"}, clang, with_output(dir + "/audited.o"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(audited.err, "");
  EXPECT_EQ(file_bytes(dir + "/audited.o"), file_bytes(dir + "/plain.o"));
  // The libraries came from their copies: the daemon handed them out.
  const std::string line = daemon_->statistics();
  EXPECT_GE(statistic(line, "hits").value_or(0), 2u) << line;
}

}  // namespace
}  // namespace velmora::test
