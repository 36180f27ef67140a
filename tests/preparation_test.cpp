// The daemon's own preparation of the libraries it lists, against the real
// daemon in its sandbox: copies made at start and on a first request, kept
// through rotation, faulty workers, and hostile users.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velmora/client.hpp>

#include "fd.hpp"
#include "support/daemon_clients.hpp"
#include "support/daemon_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/sandbox.hpp"
#include "velmora/preparer.hpp"

namespace velmora::test {
namespace {

namespace vc = velmora::client;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 1000;
constexpr const char* kGateRunning = "/run/velmora-gate-running";
constexpr const char* kGateOpen = "/run/velmora-gate-open";

std::string file_bytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

const std::string& fixture() {
  static const std::string bytes = file_bytes(VELMORA_TEST_RANDOMIZABLE);
  return bytes;
}

// Whether the preparer gives the fixture a fresh order (it has its
// relocations); a preparer that cannot copies it plainly.
bool fixture_randomizes() {
  Fd library(::open(VELMORA_TEST_RANDOMIZABLE, O_RDONLY | O_CLOEXEC));
  Fd output(::memfd_create("probe", 0));
  auto copy = velmora::preparer::prepare_copy(library.get(), output.get(), {});
  return copy && copy->kind == velmora::preparer::CopyKind::Randomized;
}

// The reply to one request for `fd` by `uid`: "Found", "NoFile", "New"
// (given up at once) or "error".
std::string ask(int fd, uid_t uid) {
  const auto kind = [fd] {
    auto reply = vc::request(fd, {.socket_path = kSocketPath, .timeout = 10s});
    if (!reply) return 3;
    return std::holds_alternative<vc::Found>(*reply) ? 0 : std::holds_alternative<vc::NoFile>(*reply) ? 1 : 2;
  };
  const int code = uid == 0 ? kind() : as_user(uid, kind);
  switch (code) {
    case 0: return "Found";
    case 1: return "NoFile";
    case 2: return "New";
    default: return "error";
  }
}

// Root's copy of the file behind `fd`: its bytes, or nothing when there is
// none.
std::optional<std::string> copy_of(int fd) {
  auto reply = vc::request(fd, {.socket_path = kSocketPath, .timeout = 10s});
  if (!reply) return std::nullopt;
  auto* found = std::get_if<vc::Found>(&*reply);
  if (!found) return std::nullopt;
  return contents_of(found->file.get());
}

// Waits (at most 20 s) for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Preparing : public DaemonFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    dir_ = sandbox_scratch() + "/listed";
    ::mkdir(dir_.c_str(), 0755);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }

  // A file in the listed directory, root's, with `mode`; opened for reading.
  int put(const std::string& name, const std::string& contents = fixture(), mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    write_file(path, contents);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    libraries_.push_back(fd);
    return fd;
  }

  // The daemon, listing the directory's *.so files, with `worker` as its
  // preparation worker.
  void start_preparing(const std::string& more = "", const std::string& worker = VELMORA_PREPARE_WORKER) {
    start("prepare = [\"" + dir_ + "/*.so\"]\n" + more,
          DaemonProcess::Options{.log_filter = "info", .environment = {{"VELMORA_PREPARE_WORKER", worker}}});
  }

  // The daemon, as start_preparing, once its start's scan found nothing:
  // files put afterwards reach it only through requests.
  void start_with_nothing_listed(const std::string& more = "", const std::string& worker = VELMORA_PREPARE_WORKER) {
    start_preparing(more, worker);
    ASSERT_TRUE(daemon_->wait_for_stderr("Listed libraries: 0 found, 0 to prepare")) << daemon_->stderr_text();
  }

  std::optional<std::uint64_t> figure(const std::string& name) { return statistic(daemon_->statistics(), name); }

  // Waits until the statistics show `name` at `value` at least; the line.
  std::string wait_for_figure(const std::string& name, std::uint64_t value) {
    return wait_for_statistics([&](const std::string& line) { return statistic(line, name) >= value; });
  }

  // The daemon's children, its preparation workers, of whichever thread
  // started them.
  std::string workers() const {
    std::string all;
    const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return all;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream list(tasks + "/" + entry->d_name + "/children");
      std::string word;
      while (list >> word) all += word + " ";
    }
    ::closedir(dir);
    return all;
  }

  std::string dir_;
};

TEST_F(Preparing, ListedLibrariesAreCopiedAtStartAndNothingElse) {
  const int listed[] = {put("libone.so"), put("libtwo.so"), put("libthree.so")};
  put("libsmall.so", "tiny");                     // below prepare_min_size
  put("libnotes.txt");                            // matches no glob
  put("libmany.so.1");                            // nor does this: the glob is *.so
  const std::string elsewhere = scratch_library("libelsewhere.so", fixture());
  start_preparing("prepare_min_size = 1\n");

  std::string line = wait_for_figure("prepared", 3);
  ASSERT_EQ(statistic(line, "prepared"), 3u) << line;
  const bool randomizes = fixture_randomizes();
  EXPECT_EQ(statistic(line, randomizes ? "randomized" : "plain"), 3u) << line;
  EXPECT_EQ(statistic(line, "prepare_failures"), 0u) << line;
  EXPECT_EQ(statistic(line, "entries"), 3u) << "nothing unlisted has a copy: " << line;
  EXPECT_EQ(statistic(line, "queued"), 0u) << line;
  for (int fd : listed) {
    auto copy = copy_of(fd);
    ASSERT_TRUE(copy) << "no copy";
    if (randomizes)
      EXPECT_NE(*copy, fixture()) << "a randomized copy has a new order";
    else
      EXPECT_EQ(*copy, fixture()) << "a plain copy is the library";
  }
}

TEST_F(Preparing, TheScanOpensNothingButRegularFiles) {
  // A FIFO that matches the list, with a writer blocked in its open: an
  // open for reading would let it through.
  const std::string fifo = dir_ + "/libfifo.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  put("libregular.so");
  start_preparing();
  EXPECT_TRUE(daemon_->wait_for_stderr("Listed libraries: 1 found")) << daemon_->stderr_text();
  // The scan has opened what it opens; its writer would end at once.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && ended == 0; ++i) {
    ended = ::waitpid(writer, &status, WNOHANG);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended, 0) << "the scan opened the FIFO";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, &status, 0);
}

// Where the cache holds fewer copies than the list names, the scan
// prepares the files read most lately first: the one read last has the
// one place, and the other finds no room beside it.
TEST_F(Preparing, TheScanPreparesTheLibrariesReadMostLatelyFirst) {
  const int read_lately = put("libread_lately.so");
  put("libread_long_ago.so");
  const std::pair<const char*, time_t> accessed_at[] = {{"libread_lately.so", 1'500'000'000},
                                                         {"libread_long_ago.so", 1'000'000'000}};
  for (const auto& [name, accessed] : accessed_at) {
    const timespec times[2] = {{accessed, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0) << name;
  }
  start_preparing("max_cache_entries = 1\n");
  EXPECT_TRUE(
      daemon_->wait_for_stderr("Not keeping the copy of " + dir_ + "/libread_long_ago.so: No room for the copy"))
      << daemon_->stderr_text();
  EXPECT_EQ(figure("prepared"), 1u);
  EXPECT_TRUE(copy_of(read_lately)) << daemon_->stderr_text();
}

TEST_F(Preparing, AReloadThatListsLibrariesPreparesThem) {
  const int fd = put("libreloaded.so");
  start("", DaemonProcess::Options{.log_filter = "info",
                                   .environment = {{"VELMORA_PREPARE_WORKER", VELMORA_PREPARE_WORKER}}});
  EXPECT_EQ(figure("prepared"), 0u);
  write_file(kConfigPath, "prepare = [\"" + dir_ + "/*.so\"]\n");
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  EXPECT_TRUE(daemon_->wait_for_stderr("prepare [] -> [\"" + dir_ + "/*.so\"]")) << daemon_->stderr_text();
  const std::string line = wait_for_figure("prepared", 1);
  EXPECT_EQ(statistic(line, "prepared"), 1u) << line;
  EXPECT_TRUE(copy_of(fd));
}

TEST_F(Preparing, TwoDaemonsGiveTwoLayouts) {
  const int fd = put("liblayout.so");
  start_preparing();
  wait_for_figure("prepared", 1);
  const auto first = copy_of(fd);
  daemon_.reset();
  start_preparing();
  wait_for_figure("prepared", 1);
  const auto second = copy_of(fd);
  ASSERT_TRUE(first && second);
  if (fixture_randomizes())
    EXPECT_NE(*first, *second) << "each daemon's copy has an order of its own";
  else
    EXPECT_EQ(*first, *second) << "plain copies are the same bytes";
}

TEST_F(Preparing, AFirstRequestIsAnsweredAsBeforeAndALaterOneGetsTheCopy) {
  VELMORA_REQUIRE_OTHER_USERS();
  start_with_nothing_listed();
  // Listed after the start's scan: only a request brings it to the daemon.
  const int users = put("libusers.so"), roots = put("libroots.so");
  EXPECT_EQ(ask(users, kNobody), "NoFile");
  EXPECT_TRUE(eventually([&] { return ask(users, kNobody) == "Found"; }));
  // Root is offered the module file at once, as before; given up, the
  // daemon's own copy follows.
  EXPECT_EQ(ask(roots, 0), "New");
  EXPECT_TRUE(eventually([&] { return ask(roots, kNobody) == "Found"; }));
  EXPECT_EQ(figure("prepared"), 2u);
}

TEST_F(Preparing, RotationNeverLeavesAUserWithoutACopy) {
  VELMORA_REQUIRE_OTHER_USERS();
  const int fd = put("librotated.so");
  start_preparing("max_copy_age = 2\n");
  wait_for_figure("prepared", 1);
  // Every 10 ms for 10 s: each request finds a copy.
  const int misses = as_user(kNobody, [fd] {
    int missed = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto reply = vc::request(fd, {.socket_path = kSocketPath, .timeout = 10s});
      if (!reply || !std::holds_alternative<vc::Found>(*reply)) ++missed;
      std::this_thread::sleep_for(10ms);
    }
    return std::min(missed, 100);
  });
  EXPECT_EQ(misses, 0);
  const std::string line = daemon_->statistics();
  EXPECT_GE(statistic(line, "prepared"), 5u) << "copies renewed about every second: " << line;
  EXPECT_EQ(statistic(line, "nofile"), 0u) << line;
}

TEST_F(Preparing, ACopyAgeOfZeroIsNotRenewedOverAndOver) {
  // Such a copy expires as it is made: renewed at once, each time, the
  // library would be prepared without end.
  put("libageless.so");
  start_preparing("max_copy_age = 0\n");
  wait_for_figure("prepared", 1);
  // The reload's scan prepares it once more (it has no copy that has not
  // expired), and nothing else does.
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_stderr("nothing changed")) << daemon_->stderr_text();
  const std::string line = wait_for_statistics(
      [](const std::string& l) { return statistic(l, "prepared") >= 2u && statistic(l, "queued") == 0u; });
  EXPECT_EQ(statistic(line, "prepared"), 2u) << line;
}

TEST_F(Preparing, FaultyWorkersAreKilledAndCountedWhileEveryoneIsServed) {
  struct Case {
    const char* worker;
    const char* logged;
  } cases[] = {
      {VELMORA_FAKE_WORKER_CRASH, "Preparation worker ended by signal 6"},
      {VELMORA_FAKE_WORKER_OVERRUN, "Preparation worker ended by signal 25 (past its output limit)"},
      {VELMORA_FAKE_WORKER_HANG, "Preparation worker killed past its deadline of 10000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker);
    const int listed = put("libfaulty.so");
    const int other = library("libserved.so");
    start_preparing("", c.worker);
    // While the worker runs, or after it failed, root fills another
    // library and its copy is handed out.
    ASSERT_TRUE(fill_as_root(other, 0, "served"));
    EXPECT_EQ(found_with(other, 0, std::string("served")), 0);
    EXPECT_TRUE(daemon_->wait_for_stderr(std::string("Could not prepare ") + dir_ + "/libfaulty.so: " + c.logged))
        << daemon_->stderr_text();
    const std::string line = wait_for_figure("prepare_failures", 1);
    EXPECT_EQ(statistic(line, "prepare_failures"), 1u) << line;
    EXPECT_EQ(statistic(line, "prepared"), 0u) << line;
    EXPECT_TRUE(eventually([&] { return workers().empty(); })) << "left: " << workers();
    // Not tried again for the same file.
    EXPECT_EQ(ask(listed, 0), "New");
    EXPECT_EQ(figure("queued"), 0u);
    TearDown();
    libraries_.clear();
  }
}

TEST_F(Preparing, ALibraryReplacedWhileItIsPreparedLosesItsCopy) {
  put("libreplaced.so");
  start_preparing("", VELMORA_FAKE_WORKER_GATE);
  ASSERT_TRUE(eventually([] { return ::access(kGateRunning, F_OK) == 0; })) << "the worker never ran";
  // A new file renamed over the listed path, while the worker holds the old.
  const std::string path = dir_ + "/libreplaced.so", fresh = dir_ + "/.libreplaced.new";
  write_file(fresh, fixture());
  ASSERT_EQ(::chmod(fresh.c_str(), 0644), 0);
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
  write_file(kGateOpen, "");
  EXPECT_TRUE(daemon_->wait_for_stderr(path + " changed while it was prepared: its copy is dropped"))
      << daemon_->stderr_text();
  const std::string line = daemon_->statistics();
  EXPECT_EQ(statistic(line, "prepared"), 0u) << line;
  EXPECT_EQ(statistic(line, "entries"), 0u) << line;
}

TEST_F(Preparing, FilesThatAUserCouldChangeOrThatAreNotListedAreNeverPrepared) {
  VELMORA_REQUIRE_OTHER_USERS();
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);  // users may put files here
  start_with_nothing_listed();
  std::vector<int> refused = {
      put("libopen.so", fixture(), 0666),        // anyone may write it
      put("libgroup.so", fixture(), 0664),       // its group may write it
      ::open(scratch_library("libunlisted.so", fixture()).c_str(), O_RDONLY | O_CLOEXEC),
  };
  // A file of the user's own in the listed directory, and the user's link
  // to a listed file from elsewhere.
  const std::string own = dir_ + "/libmine.so", link = sandbox_scratch() + "/liblink.so";
  put("liblinked.so", fixture(), 0600);  // listed, but only root may read it
  ASSERT_EQ(as_user(kNobody, [&] {
              FILE* file = std::fopen(own.c_str(), "w");
              if (!file) return 1;
              std::fwrite(fixture().data(), 1, fixture().size(), file);
              std::fclose(file);
              return ::symlink((dir_ + "/libroot.so").c_str(), link.c_str()) == 0 ? 0 : 2;
            }),
            0);
  refused.push_back(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
  for (int fd : refused) {
    libraries_.push_back(fd);
    EXPECT_EQ(ask(fd, kNobody), "NoFile");
  }
  // The marker: a listed library of root's, asked for last by the same
  // user, through the user's link: it is prepared, and nothing before it.
  const int marker = put("libroot.so");
  const int through_link = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  libraries_.push_back(through_link);
  EXPECT_EQ(ask(through_link, kNobody), "NoFile");
  EXPECT_TRUE(eventually([&] { return ask(marker, kNobody) == "Found"; }));
  const std::string line = daemon_->statistics();
  EXPECT_EQ(statistic(line, "prepared"), 1u) << line;
  EXPECT_EQ(statistic(line, "entries"), 1u) << line;
  EXPECT_EQ(statistic(line, "queued"), 0u) << line;
  for (int fd : refused) EXPECT_EQ(ask(fd, kNobody), "NoFile");
}

TEST_F(Preparing, TheWorkerReadsAnOpenFileOfTheDaemonsNotTheClients) {
  VELMORA_REQUIRE_OTHER_USERS();
  // A user's descriptor opened with O_DIRECT, on whose reads a preparer
  // may fail: were the worker given it, the library would count as failed
  // for everyone.
  start_with_nothing_listed("", VELMORA_FAKE_WORKER_FLAGS);
  const int fd = put("libdirect.so");
  const std::string path = dir_ + "/libdirect.so";
  const int direct = as_user(kNobody, [&] {
    Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    if (!opened) return 2;
    return ask(opened.get(), 0) == "NoFile" ? 0 : 1;
  });
  if (direct == 2) GTEST_SKIP() << "this file system refuses O_DIRECT";
  ASSERT_EQ(direct, 0);
  EXPECT_TRUE(eventually([&] { return ask(fd, kNobody) == "Found"; })) << daemon_->stderr_text();
  EXPECT_EQ(figure("prepare_failures"), 0u);
}

TEST_F(Preparing, AUserAskingForAThousandListedLibrariesCannotHoldUpAnother) {
  VELMORA_REQUIRE_OTHER_USERS();
  // The worker waits at a gate: nothing leaves the queue until it opens.
  start_with_nothing_listed("", VELMORA_FAKE_WORKER_GATE);
  std::vector<int> many;
  for (int i = 0; i < 1000; ++i) many.push_back(put("libflood" + std::to_string(i) + ".so", "flood " + std::to_string(i)));
  const int others = put("libothers.so");
  const int asked = as_user(kNobody, [&] {
    int found = 0;
    for (int fd : many) found += vc::request(fd, {.socket_path = kSocketPath, .timeout = 10s}).has_value() ? 1 : 0;
    return found == 1000 ? 0 : 1;
  });
  EXPECT_EQ(asked, 0) << "every request was answered";
  ASSERT_TRUE(eventually([] { return ::access(kGateRunning, F_OK) == 0; })) << "the worker never ran";
  std::string line = daemon_->statistics();
  EXPECT_EQ(statistic(line, "queued"), 4u) << "one user's share of the queue: " << line;
  EXPECT_EQ(ask(others, kOtherUser), "NoFile");
  EXPECT_EQ(figure("queued"), 5u);
  write_file(kGateOpen, "");
  EXPECT_TRUE(eventually([&] { return ask(others, kOtherUser) == "Found"; }));
  line = wait_for_statistics(
      [](const std::string& l) { return statistic(l, "queued") == 0u && statistic(l, "prepared") >= 6u; });
  // The running one, the user's four, and the other user's.
  EXPECT_EQ(statistic(line, "prepared"), 6u) << line;
}

}  // namespace
}  // namespace velmora::test
