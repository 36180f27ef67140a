// Clients against the real vrel_cached in its sandbox: the library and the
// vrel_client program, root and other users.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.h>
#include <velmora/client.hpp>

#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;


// Runs `body` in a child that has dropped to uid and gid 65534; its exit
// status (0 when every check in it held).
int as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    write_file("/etc/kestrune/vrel_cached.conf", "");
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  // A library file that every user may read.
  std::string library(const std::string& name, const std::string& contents = "library bytes") {
    std::string path = sandbox_scratch() + "/" + name;
    write_file(path, contents);
    ::chmod(path.c_str(), 0644);
    return path;
  }

  static int open_library(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  // Fills the daemon's copy of `path` as root.
  void fill(const std::string& path, const std::string& prepared, std::uint64_t offset) {
    int fd = open_library(path);
    auto reply = vc::request(fd);
    ::close(fd);
    ASSERT_TRUE(reply) << reply.error().message();
    auto* fresh = std::get_if<vc::New>(&*reply);
    ASSERT_NE(fresh, nullptr) << "expected New, got reply " << reply->index();
    ASSERT_EQ(::write(fresh->module_file(), prepared.data(), prepared.size()),
              static_cast<ssize_t>(prepared.size()));
    auto reported = fresh->report_success(offset);
    ASSERT_TRUE(reported) << reported.error().message();
  }

  // Waits (bounded) until the daemon's log holds `text`.
  bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 100; ++i)
      if (daemon_->stderr_text(20ms).find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(EndToEnd, FilledCopyIsHandedToEveryUserSealed) {
  std::string lib = library("libround.so");
  const std::string prepared(10000, 'p');
  fill(lib, prepared, 4096);

  // Root and another user both get the very bytes, sealed, with the offset.
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "uid 65534");
    auto check = [&]() -> int {
      int fd = open_library(lib);
      auto reply = vc::request(fd);
      ::close(fd);
      if (!reply) return 10;
      auto* found = std::get_if<vc::Found>(&*reply);
      if (!found) return 11;
      if (found->reloc_list_offset != 4096) return 12;
      if (contents_of(found->file.get()) != prepared) return 13;
      if (::fcntl(found->file.get(), F_GET_SEALS) != 0xF) return 14;
      if (::write(found->file.get(), "x", 1) != -1) return 15;
      return 0;
    };
    EXPECT_EQ(root ? check() : as_nobody(check), 0);
  }
  EXPECT_EQ(daemon_->stderr_text(100ms), "");
}

TEST_F(EndToEnd, UserThatIsNotRootNeverCreatesAnEntry) {
  std::string lib = library("libnobody.so");
  const std::size_t idle_fds = daemon_->open_fd_count();
  EXPECT_EQ(as_nobody([&] {
              int fd = open_library(lib);
              auto reply = vc::request(fd);
              return reply && std::holds_alternative<vc::NoFile>(*reply) ? 0 : 1;
            }),
            0);
  // The refused session has ended once the daemon holds no more descriptors
  // than before (its connection and the entry's memory file are closed).
  EXPECT_EQ(daemon_->wait_for_fd_count(idle_fds), idle_fds);
  EXPECT_EQ(daemon_->stderr_text(),
            "[WARN  Velmora::connection] Client with UID 65534 not allowed to initialize a new module file\n");

  // The entry was taken out again: root is offered a module file.
  int fd = open_library(lib);
  auto reply = vc::request(fd);
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<vc::New>(*reply));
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
  fill(lib, "prepared", 7);
  constexpr int kClients = 200;
  std::atomic<int> found{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = open_library(lib);
      while (!go.load()) std::this_thread::yield();
      auto reply = vc::request(fd, {.socket_path = "/run/vrel_cache", .timeout = 10s});
      ::close(fd);
      if (reply && std::holds_alternative<vc::Found>(*reply)) ++found;
    });
  }
  go = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(found.load(), kClients);
  EXPECT_EQ(daemon_->stderr_text(100ms), "");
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
  write_file("/etc/kestrune/vrel_cached.conf", "max_cache_size = 1\n");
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
// the copy.
TEST_F(EndToEnd, VelmoraDlopenLoadsTheFilledCopy) {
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
  EXPECT_TRUE(wait_for_log("Client could not randomize library"));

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
  EXPECT_EQ(as_nobody([&] {
              velmora_source theirs{};
              int answer = load(theirs);
              return answer == 42 && theirs == VELMORA_SOURCE_COPY ? 0 : 1;
            }),
            0);
  EXPECT_EQ(daemon_->stderr_text(100ms),
            "[WARN  Velmora::connection] Client handler failed: Client could not randomize library\n");
}

TEST_F(EndToEnd, VrelClientWithoutDaemon) {
  daemon_.reset();
  ::unlink("/run/vrel_cache");
  Outcome run = vrel_client({"query", library("libnone.so")});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("connect /run/vrel_cache: No such file or directory"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmora::test
