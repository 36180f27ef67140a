// run_worker: the preparation worker's start, confinement and faults, and
// the reading of its result line.
#include "preparation/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fd.hpp"
#include "support/fds.hpp"
#include "velmora/preparer.hpp"

namespace velmora::preparation {
namespace {

using namespace std::chrono_literals;

Fd open_library() { return Fd(::open(VELMORA_TEST_RANDOMIZABLE, O_RDONLY | O_CLOEXEC)); }
Fd module_file() { return Fd(::memfd_create("module", MFD_ALLOW_SEALING)); }

// Whether this process may drop capabilities from its bounding set.
bool holds_setpcap() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SETPCAP / 32].effective >> (CAP_SETPCAP % 32)) & 1;
}

// The worker started by the test itself rather than by run_worker: the
// library on descriptor 0, `output` on 1, a pipe on 2, the environment
// `envp`; with `confined`, without any capability or new privileges first,
// as run_worker starts it. How it ended (its wait status) and what it wrote.
struct ByHand {
  int status = 0;
  std::string said;
};
ByHand run_by_hand(int library, int output, bool confined, char* const envp[]) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reading(ends[0]), writing(ends[1]);
  char* const argv[] = {const_cast<char*>(VELMORA_PREPARE_WORKER), nullptr};
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child < 0) return {};
  if (child == 0) {
    if (::dup2(library, 0) != 0 || ::dup2(output, 1) != 1 || ::dup2(writing.get(), 2) != 2) ::_exit(126);
    if (confined) {
      for (int capability = 0; capability <= 63; ++capability) (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
      if (::syscall(SYS_capset, &header, data) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
    }
    ::execve(VELMORA_PREPARE_WORKER, argv, envp);
    ::_exit(127);
  }
  writing.reset();
  ByHand ended;
  EXPECT_EQ(::waitpid(child, &ended.status, 0), child);
  char said[512];
  const ssize_t n = ::read(reading.get(), said, sizeof said);
  ended.said.assign(said, n > 0 ? static_cast<std::size_t>(n) : 0);
  return ended;
}

TEST(WorkerResult, ReadsEachFormAndNothingElse) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: read
    bool randomized;
    std::uint64_t offset, size;
  } cases[] = {
      {"randomized 12 30 4096 8192\n", nullptr, true, 4096, 8192},
      {"plain 0 77 no relocations kept\n", nullptr, false, 0, 77},
      {"refused not an ELF file\n", "Preparation refused: not an ELF file", false, 0, 0},
      {"randomized 12 30 4096\n", "Preparation worker gave no result", false, 0, 0},
      {"randomized 12 30 4096 8192 9\n", "Preparation worker gave no result", false, 0, 0},
      {"randomized -1 30 4096 8192\n", "Preparation worker gave no result", false, 0, 0},
      {"plain 0 77\n", "Preparation worker gave no result", false, 0, 0},
      {"plain 0x10 77 hex\n", "Preparation worker gave no result", false, 0, 0},
      {"", "Preparation worker gave no result", false, 0, 0},
      {"done\n", "Preparation worker gave no result", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = parse_result(c.line);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->randomized, c.randomized);
    EXPECT_EQ(read->reloc_list_offset, c.offset);
    EXPECT_EQ(read->size, c.size);
  }
  EXPECT_EQ(parse_result("plain 0 77 no relocations kept")->plain_reason, "no relocations kept");
}

TEST(RunWorker, PreparesALibraryAsThePreparerDoes) {
  Fd library = open_library(), output = module_file();
  ASSERT_TRUE(library && output);
  auto copy = run_worker(VELMORA_PREPARE_WORKER, library.get(), output.get(), limits_for(64 * 1024));
  ASSERT_TRUE(copy) << copy.error().message();
  struct stat written {};
  ASSERT_EQ(::fstat(output.get(), &written), 0);
  EXPECT_EQ(copy->size, static_cast<std::uint64_t>(written.st_size));

  // The same kind of copy as the preparer makes in this process.
  Fd direct = module_file();
  auto expected = velmora::preparer::prepare_copy(library.get(), direct.get(), {});
  ASSERT_TRUE(expected);
  EXPECT_EQ(copy->randomized, expected->kind == velmora::preparer::CopyKind::Randomized);
  if (!copy->randomized) {
    EXPECT_EQ(test::contents_of(output.get()), test::contents_of(direct.get()));
    EXPECT_EQ(copy->plain_reason, expected->plain_reason);
  }
}

TEST(RunWorker, WorkerGetsNoCapabilityNoNewPrivilegesIdlePriorityAndItsLimits) {
  Fd library = open_library(), output = module_file();
  const WorkerLimits limits = limits_for(64 * 1024);
  auto copy = run_worker(VELMORA_FAKE_WORKER_PROBE, library.get(), output.get(), limits);
  ASSERT_TRUE(copy) << copy.error().message();
  const std::string& seen = copy->plain_reason;
  // The bounding set is emptied where the starter may (CAP_SETPCAP, as
  // root's daemon has); any other starter's exec grants nothing from it.
  if (holds_setpcap()) {
    EXPECT_NE(seen.find("bnd=0000000000000000 "), std::string::npos) << seen;
  }
  // Sanitizer builds set no memory limit (limits.memory 0): their shadow
  // needs terabytes of address space.
  if (limits.memory != 0) {
    EXPECT_NE(seen.find("as=" + std::to_string(limits.memory) + " "), std::string::npos) << seen;
  }
  for (const std::string& part : std::initializer_list<std::string>{
           "nnp=1 ", "eff=0000000000000000 ", "prm=0000000000000000 ", "inh=0000000000000000 ",
           "amb=0000000000000000 ", "sched=5 ", "ioclass=3 ",
           "cpu=" + std::to_string(limits.cpu.count()) + " ", "fsize=" + std::to_string(limits.output) + " ",
        "core=0 ", "fds=3"})
    EXPECT_NE(seen.find(part), std::string::npos) << part << " in " << seen;
}

TEST(RunWorker, TheRealWorkerReadsTheLibraryUnderItsAllowList) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized worker's runtime must come first: nothing can be preloaded into it";
#else
  // The worker as run_worker starts it, with a library preloaded whose
  // read of the library first opens a file: the worker must be killed for
  // it, since its filter is in force before it reads a byte.
  Fd library = open_library(), output = module_file();
  char preload[] = "LD_PRELOAD=" VELMORA_TEST_OPEN_ON_READ;
  char* const envp[] = {preload, nullptr};
  const ByHand ended = run_by_hand(library.get(), output.get(), true, envp);
  ASSERT_TRUE(WIFSIGNALED(ended.status)) << "exit status " << WEXITSTATUS(ended.status) << ": " << ended.said;
  EXPECT_EQ(WTERMSIG(ended.status), SIGSYS) << ended.said;
#endif
}

TEST(RunWorker, FaultsAreFailuresAndTheWorkerIsReaped) {
  struct Case {
    const char* program;
    WorkerLimits limits;
    const char* error;
  } cases[] = {
      {VELMORA_FAKE_WORKER_CRASH, limits_for(0), "Preparation worker ended by signal 6"},
      {VELMORA_FAKE_WORKER_OVERRUN, WorkerLimits{.output = 1 << 20},
       "Preparation worker ended by signal 25 (past its output limit)"},
      {VELMORA_FAKE_WORKER_HANG, WorkerLimits{.deadline = 300ms},
       "Preparation worker killed past its deadline of 300 ms"},
      {"/nonexistent/worker", limits_for(0), "Preparation worker exited with status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Fd library = open_library(), output = module_file();
    auto copy = run_worker(c.program, library.get(), output.get(), c.limits);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), c.error);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a worker was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(RunWorker, WorkerRefusesToRunWithACapability) {
  // Started plainly by root, the worker holds root's capabilities.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a worker started by anyone else holds no capability";
  Fd library = open_library(), output = module_file();
  const ByHand ended = run_by_hand(library.get(), output.get(), false, environ);
  ASSERT_TRUE(WIFEXITED(ended.status));
  EXPECT_EQ(WEXITSTATUS(ended.status), 1);
  EXPECT_EQ(ended.said, "refused the worker holds a capability\n");
  EXPECT_EQ(test::contents_of(output.get()), "") << "nothing written";
}

}  // namespace
}  // namespace velmora::preparation
