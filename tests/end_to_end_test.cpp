// Clients against the real vrel_cached in its sandbox: the library and the
// vrel_client program, root and other users.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.h>
#include <velmora/client.hpp>

#include "support/as_nobody.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;

// The line of /proc/self/maps whose range holds `address` ("" when none).
std::string maps_line_of(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) == 2 && where >= begin &&
        where < end)
      return line;
  }
  return "";
}

// The kind of a reply, for messages.
std::string kind_of(const vc::Reply& reply) {
  if (std::holds_alternative<vc::Found>(reply)) return "Found";
  if (std::holds_alternative<vc::New>(reply)) return "New";
  return "NoFile";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    write_file(kConfigPath, "");
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  // A library file that every user may read.
  std::string library(const std::string& name, const std::string& contents = "library bytes") {
    return scratch_library(name, contents);
  }

  static int open_library(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  // Fills the daemon's copy of `path` as root: ASSERT_TRUE(fill(...)).
  static ::testing::AssertionResult fill(const std::string& path, const std::string& prepared,
                                         std::uint64_t offset) {
    int fd = open_library(path);
    auto reply = vc::request(fd);
    ::close(fd);
    if (!reply) return ::testing::AssertionFailure() << "request: " << reply.error().message();
    auto* fresh = std::get_if<vc::New>(&*reply);
    if (!fresh) return ::testing::AssertionFailure() << "expected New, got " << kind_of(*reply);
    if (::write(fresh->module_file(), prepared.data(), prepared.size()) !=
        static_cast<ssize_t>(prepared.size()))
      return ::testing::AssertionFailure() << failed_call("write into the module file");
    auto reported = fresh->report_success(offset);
    if (!reported) return ::testing::AssertionFailure() << "report: " << reported.error().message();
    return ::testing::AssertionSuccess();
  }

  // Waits (bounded) until the daemon's log holds `text`.
  bool wait_for_log(const std::string& text) { return daemon_->wait_for_stderr(text); }

  // Starts the daemon again with `config` as its configuration file.
  void restart_with_config(const std::string& config) {
    daemon_.reset();
    write_file(kConfigPath, config);
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(EndToEnd, FilledCopyIsHandedToEveryUserSealed) {
  VELMORA_REQUIRE_OTHER_USERS();
  std::string lib = library("libround.so");
  const std::string prepared(10000, 'p');
  ASSERT_TRUE(fill(lib, prepared, 4096));

  // Root and another user both get the very bytes, sealed, with the offset.
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "uid 65534");
    auto check = [&]() -> std::string {
      int fd = open_library(lib);
      if (fd < 0) return failed_call("open " + lib);
      auto reply = vc::request(fd);
      ::close(fd);
      if (!reply) return "request: " + reply.error().message();
      auto* found = std::get_if<vc::Found>(&*reply);
      if (!found) return "expected Found, got " + kind_of(*reply);
      if (found->reloc_list_offset != 4096)
        return "offset " + std::to_string(found->reloc_list_offset) + ", expected 4096";
      if (contents_of(found->file.get()) != prepared) return "the copy's bytes differ";
      if (::fcntl(found->file.get(), F_GET_SEALS) != 0xF) return "the copy is not sealed";
      if (::write(found->file.get(), "x", 1) != -1) return "the copy is writable";
      return "";
    };
    EXPECT_EQ(root ? check() : as_nobody(check), "");
  }
  EXPECT_EQ(daemon_->stderr_text(100ms), "");
}

TEST_F(EndToEnd, UserThatIsNotRootNeverCreatesAnEntry) {
  VELMORA_REQUIRE_OTHER_USERS();
  std::string lib = library("libnobody.so");
  const std::size_t idle_fds = daemon_->open_fd_count();
  EXPECT_EQ(as_nobody([&]() -> std::string {
              int fd = open_library(lib);
              if (fd < 0) return failed_call("open " + lib);
              auto reply = vc::request(fd);
              ::close(fd);
              if (!reply) return "request: " + reply.error().message();
              if (!std::holds_alternative<vc::NoFile>(*reply))
                return "expected NoFile, got " + kind_of(*reply);
              return "";
            }),
            "");
  // The refused session has ended once the daemon holds no more descriptors
  // than before (its connection and the entry's memory file are closed).
  EXPECT_EQ(daemon_->wait_for_fd_count(idle_fds), idle_fds);
  // The log line is written by the daemon's log writer, which may come to
  // it after the session has ended.
  const std::string warning =
      "[WARN  Velmora::connection] Client with UID 65534 not allowed to initialize a new module file\n";
  EXPECT_TRUE(daemon_->wait_for_stderr(warning)) << daemon_->stderr_text();
  EXPECT_EQ(daemon_->stderr_text(), warning);

  // The entry was taken out again: root is offered a module file.
  int fd = open_library(lib);
  auto reply = vc::request(fd);
  ::close(fd);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<vc::New>(*reply));
}

// The reason for it all: a process that is not root loads a library from
// the sealed copy that root filled, with the real dynamic loader. The copy
// here is the library's own bytes (a copy prepared without randomizing).
TEST_F(EndToEnd, RealLoaderLoadsTheSealedCopy) {
  VELMORA_REQUIRE_OTHER_USERS();
  std::string built;
  {
    int fd = open_library(VELMORA_LOADER_PROBE);
    ASSERT_GE(fd, 0) << failed_call(VELMORA_LOADER_PROBE);
    built = contents_of(fd);
    ::close(fd);
  }
  ASSERT_GT(built.size(), 0u);
  std::string lib = library("libprobe.so", built);
  ASSERT_TRUE(fill(lib, built, 0));

  EXPECT_EQ(as_nobody([&]() -> std::string {
              int fd = open_library(lib);
              if (fd < 0) return failed_call("open " + lib);
              auto reply = vc::request(fd);
              ::close(fd);
              if (!reply) return "request: " + reply.error().message();
              auto* found = std::get_if<vc::Found>(&*reply);
              if (!found) return "expected Found, got " + kind_of(*reply);

              const std::string path = "/proc/self/fd/" + std::to_string(found->file.get());
              void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
              if (!handle) return std::string("dlopen ") + path + ": " + ::dlerror();
              auto* answer = reinterpret_cast<int (*)(int)>(::dlsym(handle, "velmora_probe_answer"));
              if (!answer) return std::string("dlsym: ") + ::dlerror();
              if (int got = answer(7); got != 44) return "velmora_probe_answer(7) gave " + std::to_string(got);

              // The function's code is mapped, executable, from the memory file.
              const std::string line = maps_line_of(reinterpret_cast<const void*>(answer));
              if (line.find("/memfd:") == std::string::npos)
                return "the code is not mapped from the memory file: " + line;
              if (line.find(" r-xp ") == std::string::npos) return "the code is not executable: " + line;
              return "";
            }),
            "");
  EXPECT_EQ(daemon_->stderr_text(100ms), "");
}

TEST_F(EndToEnd, FailedOrAbandonedFillingsCacheNothing) {
  std::string lib = library("libfail.so");
  for (const char* how : {"report_failure", "drop without report"}) {
    SCOPED_TRACE(how);
    int fd = open_library(lib);
    auto reply = vc::request(fd);
    ::close(fd);
    ASSERT_TRUE(reply) << reply.error().message();
    auto* fresh = std::get_if<vc::New>(&*reply);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(::write(fresh->module_file(), "half", 4), 4);
    if (std::string(how) == "report_failure") {
      ASSERT_TRUE(fresh->report_failure());
    } else {
      // Dropped: the daemon learns of it from the closed connection. Its
      // session has let go of the entry once it logs the failure.
      *reply = vc::NoFile{};
      EXPECT_TRUE(wait_for_log("Unexpected message length (0) when receiving tag"));
    }
  }
  // Nothing was cached: the next root client is offered a module file again,
  // and the library hands it over empty.
  int fd = open_library(lib);
  auto reply = vc::request(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  auto* fresh = std::get_if<vc::New>(&*reply);
  ASSERT_NE(fresh, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(fresh->module_file(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(EndToEnd, TwoHundredConcurrentClientsAreAllServed) {
  std::string lib = library("libmany.so");
  ASSERT_TRUE(fill(lib, "prepared", 7));
  constexpr int kClients = 200;
  std::atomic<int> found{0};
  std::atomic<bool> go{false};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = open_library(lib);
      while (!go.load()) std::this_thread::yield();
      auto reply = vc::request(fd, {.socket_path = kSocketPath, .timeout = 20s});
      ::close(fd);
      if (reply && std::holds_alternative<vc::Found>(*reply)) {
        ++found;
        return;
      }
      std::lock_guard hold(failures_lock);
      failures.push_back(reply ? "reply " + kind_of(*reply) : reply.error().message());
    });
  }
  go = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(found.load(), kClients);
  EXPECT_EQ(failures, std::vector<std::string>{}) << "what the other clients got";
  EXPECT_EQ(daemon_->stderr_text(100ms), "");
}

// A limit read from the configuration file evicts the least recently used
// copy when a second copy is filled.
TEST_F(EndToEnd, ConfiguredLimitsEvictTheOlderCopy) {
  struct Case {
    const char* name;
    const char* config;
    bool first_kept;
  };
  static constexpr Case kCases[] = {
      {"no limits", "", true},
      {"max_cache_entries = 1", "max_cache_entries = 1\n", false},
      {"max_cache_entries = 2", "max_cache_entries = 2\n", true},
      {"max_cache_size = 1 (KiB) for two copies of 1000 bytes", "max_cache_size = 1\n", false},
      {"max_cache_size = 2 (KiB)", "max_cache_size = 2\n", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_with_config(c.config));
    std::string first = library("libfirst" + std::to_string(n) + ".so");
    std::string second = library("libsecond" + std::to_string(n++) + ".so");
    ASSERT_TRUE(fill(first, std::string(1000, '1'), 1));
    ASSERT_TRUE(fill(second, std::string(1000, '2'), 2));

    // A copy that is there is Found; one that was evicted is offered to be
    // filled again (and declined here).
    for (const std::string* lib : {&second, &first}) {
      const bool kept = lib == &second || c.first_kept;
      SCOPED_TRACE(*lib);
      int fd = open_library(*lib);
      auto reply = vc::request(fd);
      ::close(fd);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(kind_of(*reply), kept ? "Found" : "New");
      if (auto* fresh = std::get_if<vc::New>(&*reply)) {
        EXPECT_TRUE(fresh->report_failure());
      }
    }
  }
}

// A filling in progress holds no bytes, so the byte limit spares it: it
// outlives two other fillings that exceed max_cache_size, and its copy is
// then Found. A filling that the count limit takes from the index is lost,
// and counted as a fill failure.
TEST_F(EndToEnd, FillingInProgressOutlivesTheByteLimitAndALostOneIsAFailure) {
  struct Case {
    const char* name;
    const char* config;
    bool kept;
  };
  static constexpr Case kCases[] = {
      {"max_cache_size = 1 (KiB), two copies of 600 bytes meanwhile", "max_cache_size = 1\n", true},
      {"max_cache_entries = 2, two copies meanwhile", "max_cache_entries = 2\n", false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_with_config(c.config));
    const std::string slow = library("libslow" + std::to_string(n) + ".so");
    int fd = open_library(slow);
    auto reply = vc::request(fd);
    ::close(fd);
    ASSERT_TRUE(reply) << reply.error().message();
    auto* filling = std::get_if<vc::New>(&*reply);
    ASSERT_NE(filling, nullptr) << "expected New, got " << kind_of(*reply);

    for (const char* other : {"libquick1_", "libquick2_"})
      ASSERT_TRUE(fill(library(other + std::to_string(n) + ".so"), std::string(600, 'q'), 1));
    ASSERT_EQ(::write(filling->module_file(), "slow copy", 9), 9);
    (void)filling->report_success(9);

    const std::string stats = daemon_->statistics();
    // The daemon ends the filler's session before it counts the outcome.
    const std::string settled = [&] {
      std::string line = stats;
      for (int i = 0; i < 200 && statistic(line, "sessions") != 0u; ++i) {
        std::this_thread::sleep_for(50ms);
        line = daemon_->statistics();
      }
      return line;
    }();
    EXPECT_EQ(statistic(settled, "fills"), c.kept ? 3u : 2u) << settled;
    EXPECT_EQ(statistic(settled, "fill_failures"), c.kept ? 0u : 1u) << settled;
    fd = open_library(slow);
    auto again = vc::request(fd);
    ::close(fd);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(kind_of(*again), c.kept ? "Found" : "New");
    if (auto* found = std::get_if<vc::Found>(&*again)) {
      EXPECT_EQ(found->reloc_list_offset, 9u);
      EXPECT_EQ(contents_of(found->file.get()), "slow copy");
    }
    if (auto* fresh = std::get_if<vc::New>(&*again)) {
      EXPECT_TRUE(fresh->report_failure());
    }
    ++n;
  }
}

// A root client that is handed a module file and then says nothing is cut
// off by the daemon's bound on that answer, 30 s, and the next root client
// gets the entry to fill. (This test takes those 30 s.)
TEST_F(EndToEnd, SilentFillerIsCutOffAfterThirtySeconds) {
  std::string lib = library("libsilent.so");
  int fd = open_library(lib);
  auto silent = vc::request(fd, {.socket_path = kSocketPath, .timeout = 5s});
  ::close(fd);
  ASSERT_TRUE(silent) << silent.error().message();
  ASSERT_TRUE(std::holds_alternative<vc::New>(*silent));
  const auto handed_out = std::chrono::steady_clock::now();

  const std::string line = "[WARN  Velmora::connection] Client handler failed: "
                           "Resource temporarily unavailable (os error 11)\n";
  ASSERT_TRUE(daemon_->wait_for_stderr(line, 90s)) << daemon_->stderr_text();
  const auto waited = std::chrono::steady_clock::now() - handed_out;
  // Not the bound itself (the daemon may start its wait a moment before the
  // client sees New), but nothing like a short one.
  EXPECT_GE(waited, 25s) << "the daemon gave up after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_EQ(daemon_->stderr_text(), line);

  // The daemon has let go of the entry: the next root client fills it.
  silent = vc::NoFile{};
  ASSERT_TRUE(fill(lib, "late copy", 3));
}

TEST_F(EndToEnd, VrelClientFillsAndQueries) {
  std::string lib = library("libcli.so");
  std::string prepared = library("libcli.prepared", std::string(5000, 'q'));

  // As root, query declines the module file it is offered and leaves no entry.
  Outcome declined = vrel_client({"query", lib});
  EXPECT_EQ(declined.status, 1) << declined.err;
  EXPECT_NE(declined.out.find("no cached copy"), std::string::npos) << declined.out;

  Outcome filled = vrel_client({"fill", lib, "--from", prepared, "--offset", "4096"});
  EXPECT_EQ(filled.status, 0) << filled.err;

  Outcome queried = vrel_client({"query", lib});
  EXPECT_EQ(queried.status, 0) << queried.err;
  EXPECT_NE(queried.out.find("4096"), std::string::npos) << queried.out;
  EXPECT_NE(queried.out.find("5000"), std::string::npos) << queried.out;

  Outcome again = vrel_client({"fill", lib, "--from", prepared, "--offset", "1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("cached already"), std::string::npos) << again.out;
  // The one thing logged: query's declined filling.
  EXPECT_TRUE(wait_for_log("Client could not randomize library"));
  EXPECT_EQ(daemon_->stderr_text(),
            "[WARN  Velmora::connection] Client handler failed: Client could not randomize library\n");
}

// A copy larger than max_cache_size is taken and evicted at once: fill must
// not report it as cached.
TEST_F(EndToEnd, VrelClientFillOfACopyThatIsNotKeptFails) {
  daemon_.reset();
  write_file(kConfigPath, "max_cache_size = 1\n");
  daemon_ = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(daemon_->wait_until_serving());
  std::string lib = library("libbig.so");
  std::string prepared = library("libbig.prepared", std::string(5000, 'b'));

  Outcome filled = vrel_client({"fill", lib, "--from", prepared, "--offset", "4096"});
  EXPECT_EQ(filled.status, 1) << filled.out;
  EXPECT_EQ(filled.out, "");
  EXPECT_EQ(filled.err, "vrel_client: " + lib + ": the daemon took the copy of " + prepared +
                            " but did not keep it (is it larger than the daemon's max_cache_size?)\n");
  Outcome queried = vrel_client({"query", lib});
  EXPECT_EQ(queried.status, 1) << queried.err;
}

// velmora_dlopen against the real daemon: a library file that answers 7,
// whose filled copy (another build) answers 42. Root is offered the module
// file first and declines it; once it is filled, root and another user load
// the copy. (The daemon's copy passes the client's check of its seals.)
TEST_F(EndToEnd, VelmoraDlopenLoadsTheFilledCopy) {
  // The plugin is small: it is asked for all the same.
  ::setenv("VELMORA_MIN_SIZE", "0", 1);
  auto bytes_of = [](const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::string bytes = contents_of(fd);
    ::close(fd);
    return bytes;
  };
  std::string lib = library("libanswer.so", bytes_of(VELMORA_TEST_PLUGIN_7));
  // The answer of the library loaded from `lib`, and how it was loaded.
  auto load = [&](velmora_source& source) -> int {
    void* handle = velmora_dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL, nullptr, &source);
    if (!handle) return -1;
    auto* answer = reinterpret_cast<int (*)()>(::dlsym(handle, "velmora_test_answer"));
    int value = answer ? answer() : -2;
    ::dlclose(handle);
    return value;
  };

  velmora_source source{};
  EXPECT_EQ(load(source), 7);
  EXPECT_EQ(source, VELMORA_SOURCE_DECLINED) << velmora_last_error();
  // Declined by closing the connection, which the daemon takes as a failed
  // filling.
  EXPECT_TRUE(wait_for_log("Unexpected message length (0) when receiving tag"));

  const std::string copy = bytes_of(VELMORA_TEST_PLUGIN_42);
  int fd = open_library(lib);
  velmora_reply reply = VELMORA_REPLY_INIT;
  ASSERT_EQ(velmora_request(fd, nullptr, &reply), 0) << velmora_last_error();
  ::close(fd);
  ASSERT_EQ(reply.kind, VELMORA_NEW);
  ASSERT_EQ(::write(reply.fd, copy.data(), copy.size()), static_cast<ssize_t>(copy.size()));
  ASSERT_EQ(velmora_report_success(reply.fill, 0), 0) << velmora_last_error();
  ::close(reply.fd);

  EXPECT_EQ(load(source), 42);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  VELMORA_REQUIRE_OTHER_USERS();
  EXPECT_EQ(as_nobody([&]() -> std::string {
              velmora_source theirs{};
              int answer = load(theirs);
              if (theirs != VELMORA_SOURCE_COPY)
                return "loaded another way (" + std::to_string(theirs) + "): " + velmora_last_error();
              return answer == 42 ? "" : "the copy answered " + std::to_string(answer);
            }),
            "");
  EXPECT_EQ(daemon_->stderr_text(100ms),
            "[WARN  Velmora::connection] Client handler failed: Unexpected message length (0) when receiving tag\n");
}

TEST_F(EndToEnd, VrelClientWithoutDaemon) {
  daemon_.reset();
  ::unlink(kSocketPath);
  Outcome run = vrel_client({"query", library("libnone.so")});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("connect /run/vrel_cache: No such file or directory"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmora::test
