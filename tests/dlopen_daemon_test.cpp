// velmora_dlopen against the real vrel_cached in its sandbox, each copy
// filled by root from the library file itself: the table of loaded copies
// under threads, a stopped daemon, copies aged out, load/unload cycles, and
// the machine's largest library with $ORIGIN in its RUNPATH.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/client.h>

#include "support/as_nobody.hpp"
#include "support/daemon_clients.hpp"
#include "support/run_program.hpp"
#include "support/daemon_process.hpp"
#include "support/fds.hpp"
#include "support/in_child.hpp"
#include "support/sandbox.hpp"
#include "support/user_namespace.hpp"

#if defined(__SANITIZE_THREAD__)
// The dynamic loader's own lock orders every thread's look at a link_map
// after the dlopen that wrote it, but ThreadSanitizer does not see that
// lock (the loader is not instrumented): what the loader wrote, read later
// by another thread, would be reported as a race. Races between this
// project's own accesses have no frame in the loader and stay reported.
extern "C" const char* __tsan_default_suppressions() { return "race:ld-linux-x86-64.so.2\n"; }
#endif

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::string bytes_of(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::string bytes = fd >= 0 ? contents_of(fd) : "";
  if (fd >= 0) ::close(fd);
  return bytes;
}

int answer_of(void* handle) {
  auto* answer = reinterpret_cast<int (*)()>(::dlsym(handle, "velmora_test_answer"));
  return answer ? answer() : -1;
}

std::string described(void* handle, velmora_source source) {
  return std::string("answer ") + std::to_string(handle ? answer_of(handle) : -2) + ", source " +
         std::to_string(source) + " (" + velmora_last_error() + ")";
}

// DlopenDaemon::look_up_after's change of a loaded file, and its check of
// what the look-up gave: a failure's text, or "".
using ChangeOfFile = std::function<std::string(const std::string& path)>;
using CheckOfLookUp =
    std::function<std::string(const char* how, const std::string& other, void* copy, void* again, velmora_source)>;

class DlopenDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SANDBOX();
    // The plugins are small: every one is asked for.
    ::setenv("VELMORA_MIN_SIZE", "0", 1);
    start("");
  }
  void TearDown() override { ::unsetenv("VELMORA_MIN_SIZE"); }

  void start(const std::string& config) {
    daemon_.reset();
    write_file(kConfigPath, config);
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_until_serving());
  }

  // A scratch library holding the bytes of `plugin`, its copy filled from
  // itself by root.
  std::string filled(const std::string& name, const char* plugin) {
    const std::string bytes = bytes_of(plugin);
    std::string path = scratch_library(name, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fill_as_root(fd, 0, bytes));
    ::close(fd);
    return path;
  }

  // A scratch library holding the bytes of `plugin`, its copy filled by root
  // with the bytes of `copy` (another build: what it answers tells which
  // was loaded).
  std::string filled_with(const std::string& name, const char* plugin, const char* copy, mode_t mode = 0644) {
    std::string path = scratch_library(name, bytes_of(plugin));
    ::chmod(path.c_str(), mode);  // before the filling: a change of mode is a change of the file
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fill_as_root(fd, 0, bytes_of(copy)));
    ::close(fd);
    return path;
  }

  static void* load(const std::string& path, velmora_source* source, int flags = RTLD_NOW | RTLD_LOCAL) {
    return velmora_dlopen(path.c_str(), flags, nullptr, source);
  }

  // Runs body("root") in a child, whose loads end with it, and
  // body("nobody") as uid 65534; skips, once root's run is checked, where
  // the sandbox has no other user. Each run uses files of its own.
  void for_root_and_nobody(const std::function<std::string(const std::string&)>& body) {
    EXPECT_EQ(in_child([&] { return body("root"); }), "") << "as root";
    const std::string why = sandbox_lacks_other_users();
    if (!why.empty()) GTEST_SKIP() << "checked as root only: " << why;
    EXPECT_EQ(as_nobody([&] { return body("nobody"); }), "") << "as uid 65534";
  }

  // What the look-up of a file loaded from its copy gives after change(path)
  // changed the file, for root and uid 65534 (which may change it too), each
  // through both look-ups: "asked", where the library is asked for, and
  // "small", where it is under the threshold by then (its copy was loaded
  // while the threshold was lower). The file holds plugin 7's bytes and its
  // copy 42's; it is looked up again by another path to it. check(how, other,
  // copy, again, source) tells what is wrong, or "".
  void look_up_after(const std::string& prefix, const ChangeOfFile& change, const CheckOfLookUp& check) {
    for (const char* who : {"root", "nobody"})
      for (const char* how : {"asked", "small"})
        filled_with(prefix + "-" + how + "-" + who + ".so", VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_42, 0666);
    for_root_and_nobody([&](const std::string& who) -> std::string {
      std::string failures;
      for (const char* how : {"asked", "small"}) {
        const std::string name = prefix + "-" + how + "-" + who + ".so";
        const std::string path = sandbox_scratch() + "/" + name, other = sandbox_scratch() + "/./" + name;
        velmora_source source{};
        void* copy = load(path, &source);
        if (!copy || source != VELMORA_SOURCE_COPY) return "not loaded from its copy: " + described(copy, source);
        if (std::string why = change(path); !why.empty()) return why;
        if (std::string(how) == "small") ::unsetenv("VELMORA_MIN_SIZE");
        void* again = load(other, &source);
        ::setenv("VELMORA_MIN_SIZE", "0", 1);
        failures += check(how, other, copy, again, source);
      }
      return failures;
    });
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

// A, A, B gives B: the second load of A used to leave a name of A's behind
// that B's copy then came under.
TEST_F(DlopenDaemon, EachLibraryGivesItsOwnObject) {
  const std::string a = filled("liba.so", VELMORA_TEST_PLUGIN_7), b = filled("libb.so", VELMORA_TEST_PLUGIN_42);
  velmora_source source{};
  void* first = load(a, &source);
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  void* second = load(a, &source);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY);
  void* third = load(b, &source);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();
  EXPECT_EQ(second, first);
  EXPECT_NE(third, first);
  EXPECT_EQ(answer_of(first), 7);
  EXPECT_EQ(answer_of(third), 42);
  for (void* handle : {third, second, first}) ::dlclose(handle);
}

// The file's times stamped from now on differ from path's: the kernel
// stamps them from a coarse clock, which is waited for until it has passed
// them. false when it never did (within 10 s).
bool wait_past_times_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto before = [](const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
  };
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (!before(now, st.st_mtim) && !before(now, st.st_ctim)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The loader knows a file it has loaded by device and inode, whatever its
// times say since: after a touch, another path to a file loaded from a copy
// gives that object, not the file loaded beside it (a second instance,
// whose state starts anew).
TEST_F(DlopenDaemon, TouchedFileIsStillTheLoadedObject) {
  look_up_after(
      "touched",
      [](const std::string& path) -> std::string {
        if (!wait_past_times_of(path)) return "the clock never passed the file's times";
        if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return failed_call("touch " + path);
        return "";
      },
      [](const char* how, const std::string& other, void* copy, void* again, velmora_source source) -> std::string {
        if (again == copy) return "";
        return std::string(" ") + how + ": after a touch, " + other + " gave another object: " + described(again, source);
      });
}

// A file loaded from a copy whose inode holds another build since (the
// file rewritten in place, or removed and its inode given to a new file,
// which the copy does not keep alive) is no longer that object: its times
// moved and its build ID is another. The other build is what loads, through
// the table's look-up when the library is asked for and when it is small.
TEST_F(DlopenDaemon, AnotherBuildAtTheInodeIsNotTheLoadedCopy) {
  const std::string other_build = bytes_of(VELMORA_TEST_PLUGIN_OTHER);
  look_up_after(
      "rebuilt",
      [&](const std::string& path) -> std::string {
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0) return failed_call("stat " + path);
        if (!wait_past_times_of(path)) return "the clock never passed the file's times";
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return failed_call("rewrite " + path);
        const bool written = ::write(fd, other_build.data(), other_build.size()) == static_cast<ssize_t>(other_build.size());
        ::close(fd);
        if (!written) return failed_call("rewrite " + path);
        struct stat after {};
        if (::stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino) return "the rewrite moved the inode";
        return "";
      },
      [](const char* how, const std::string&, void* copy, void* again, velmora_source source) -> std::string {
        std::string failure;
        if (again == copy || answer_of(again) != 5 || source == VELMORA_SOURCE_COPY)
          failure = std::string(" ") + how + ": the other build at the inode gave " + described(again, source);
        if (again && again != copy) ::dlclose(again);
        return failure;
      });
}

// A file rewritten in place whose modification time was then put back (dd
// conv=notrunc, then touch -d) is another version: its change time moved.
// Its old copy is not handed out; the rewritten file is what loads.
TEST_F(DlopenDaemon, FileRewrittenWithItsTimePutBackGetsNoStaleCopy) {
  const std::string rewrite = bytes_of(VELMORA_TEST_PLUGIN_2);
  ASSERT_EQ(rewrite.size(), bytes_of(VELMORA_TEST_PLUGIN_7).size());
  for (const char* who : {"root", "nobody"}) {
    const std::string path =
        filled_with(std::string("rewritten-") + who + ".so", VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_42);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(wait_past_times_of(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, rewrite.data(), rewrite.size(), 0), static_cast<ssize_t>(rewrite.size()));
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  for_root_and_nobody([&](const std::string& who) -> std::string {
    const std::string path = sandbox_scratch() + "/rewritten-" + who + ".so";
    velmora_source source{};
    void* handle = load(path, &source);
    if (!handle || answer_of(handle) != 2 || source == VELMORA_SOURCE_COPY)
      return "the rewritten file gave " + described(handle, source);
    return "";
  });
}

// A library without DT_SONAME that another object needs by its file's name
// (found through RUNPATH $ORIGIN): the loader would match that name to no
// object loaded from a copy and map the file beside it. Such a library is
// loaded as it is, and the other object's need finds it: one instance.
TEST_F(DlopenDaemon, LibraryWithoutSonameIsLoadedOnce) {
  for (const char* who : {"root", "nobody"}) {
    const std::string dir = std::string("no-soname-") + who + "/";
    filled(dir + "libvelmora_test_plugin_no_soname.so", VELMORA_TEST_PLUGIN_NO_SONAME);
    scratch_library(dir + "libvelmora_test_needs_no_soname.so", bytes_of(VELMORA_TEST_NEEDS_NO_SONAME));
  }
  for_root_and_nobody([&](const std::string& who) -> std::string {
    const std::string dir = sandbox_scratch() + "/no-soname-" + who + "/";
    const std::string library = dir + "libvelmora_test_plugin_no_soname.so";
    velmora_source source{};
    void* handle = load(library, &source);
    if (!handle || answer_of(handle) != 6) return "not loaded: " + described(handle, source);
    if (source == VELMORA_SOURCE_COPY) return "loaded from a copy, which another object's need cannot find";
    if (std::string(velmora_last_error()).find("no DT_SONAME") == std::string::npos)
      return std::string("another reason: ") + velmora_last_error();
    void* needing = ::dlopen((dir + "libvelmora_test_needs_no_soname.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!needing) return std::string("the needing library does not load: ") + ::dlerror();
    struct Count {
      std::string library, copies;
      int instances = 0;
    } count{library, "/proc/" + std::to_string(::getpid()) + "/fd/"};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* count = static_cast<Count*>(data);
          const std::string name = info->dlpi_name ? info->dlpi_name : "";
          if (name == count->library || name.rfind(count->copies, 0) == 0) ++count->instances;
          return 0;
        },
        &count);
    if (count.instances != 1) return std::to_string(count.instances) + " instances of the library";
    return "";
  });
}

// A copy is proven to be prepared from this file by its build ID, which the
// preparer keeps: another library's copy (the same soname, another build
// ID) is refused, and a file without a build ID is loaded as it is, since
// nothing else a prepared copy keeps tells two builds apart.
TEST_F(DlopenDaemon, CopyOfAnotherBuildIsRefused) {
  for (const char* who : {"root", "nobody"}) {
    filled_with(std::string("other-build-") + who + ".so", VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_OTHER);
    filled_with(std::string("no-build-id-") + who + ".so", VELMORA_TEST_PLUGIN_NO_BUILD_ID, VELMORA_TEST_PLUGIN_42);
  }
  for_root_and_nobody([&](const std::string& who) -> std::string {
    struct Case {
      std::string path;
      int answer;
      const char* reason;
    };
    const Case cases[] = {
        {sandbox_scratch() + "/other-build-" + who + ".so", 7, "the copy's build ID is not the library's"},
        {sandbox_scratch() + "/no-build-id-" + who + ".so", 8, "the library has no build ID"},
    };
    std::string failures;
    for (const Case& c : cases) {
      velmora_source source{};
      void* handle = load(c.path, &source);
      if (!handle || answer_of(handle) != c.answer || source == VELMORA_SOURCE_COPY ||
          std::string(velmora_last_error()).find(c.reason) == std::string::npos)
        failures += " " + c.path + ": " + described(handle, source);
      if (handle) ::dlclose(handle);
    }
    return failures;
  });
}

// A library smaller than VELMORA_MIN_SIZE (8 MiB unless set) is loaded as
// it is, without asking: a copy would save less than asking costs. The
// value is read as the audit module reads it. One loaded from its copy
// while the threshold was lower stays that object, by any path.
TEST_F(DlopenDaemon, SmallLibraryIsLoadedWithoutAsking) {
  for (const char* who : {"root", "nobody"})
    filled_with(std::string("small-") + who + ".so", VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_42);
  for_root_and_nobody([&](const std::string& who) -> std::string {
    const std::string path = sandbox_scratch() + "/small-" + who + ".so";
    struct Case {
      const char* value;  // nullptr: unset
      int answer;
    };
    const Case cases[] = {{nullptr, 7}, {"0", 42}, {"64M", 7}, {"1K", 42}, {"12x", 7}, {"", 7}, {"99999999999999999999", 7}};
    std::string failures;
    ::setenv("VELMORA_MIN_SIZE", "0", 1);
    velmora_source source{};
    void* copy = load(path, &source);
    ::unsetenv("VELMORA_MIN_SIZE");
    void* again = load(sandbox_scratch() + "/./small-" + who + ".so", &source);
    if (!copy || again != copy) failures += " the loaded copy by another path gave " + described(again, source);
    for (void* handle : {again, copy})
      if (handle) ::dlclose(handle);
    for (const Case& c : cases) {
      if (c.value) ::setenv("VELMORA_MIN_SIZE", c.value, 1);
      else ::unsetenv("VELMORA_MIN_SIZE");
      velmora_source source{};
      void* handle = load(path, &source);
      const bool plain = c.answer == 7;
      if (!handle || answer_of(handle) != c.answer || (source == VELMORA_SOURCE_COPY) == plain ||
          (plain && std::string(velmora_last_error()).find("smaller than VELMORA_MIN_SIZE") == std::string::npos))
        failures += std::string(" VELMORA_MIN_SIZE=") + (c.value ? c.value : "(unset)") + ": " + described(handle, source);
      if (handle) ::dlclose(handle);
    }
    return failures;
  });
}

// In a secure-mode process (here: set-group-ID to another group)
// VELMORA_MIN_SIZE is not heeded, as no variable is: a small library loads
// as it is even where the variable asks for every one; the same program
// without the bit loads the copy.
TEST_F(DlopenDaemon, MinSizeIsIgnoredInSecureMode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime does not run a set-group-ID program as it is";
#endif
  if (!is_real_root()) GTEST_SKIP() << "only real root makes a program set-group-ID to a group of its choice";
  const std::string library = filled_with("secure.so", VELMORA_TEST_PLUGIN_7, VELMORA_TEST_PLUGIN_42);
  const std::string program = scratch_library("secure/velmora_dlopen_program", bytes_of(VELMORA_DLOPEN_PROGRAM));
  const std::string setgid = scratch_library("secure/setgid_program", bytes_of(VELMORA_DLOPEN_PROGRAM));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(setgid.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(setgid.c_str(), 02755), 0);
  ::setenv("VELMORA_MIN_SIZE", "0", 1);
  const Outcome plain = run_program(program.c_str(), {"/run/vrel_cache", library});
  const Outcome secure = run_program(setgid.c_str(), {"/run/vrel_cache", library});
  EXPECT_EQ(plain.out.rfind("answer 42 source 1 ", 0), 0u) << plain.out << plain.err;
  EXPECT_EQ(secure.out.rfind("answer 7 source 4 ", 0), 0u) << secure.out << secure.err;
}

// The dynamic loader this test program was started by (its PT_INTERP).
std::string interpreter() {
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<std::string*>(data) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        return 1;  // the first object is the program
      },
      &found);
  return found;
}

// A program started with LD_LIBRARY_PATH that unsets it before it loads a
// library (as programs that clean the environment for their children do)
// still has the loader search that path first, and so does one that the
// loader runs as a command with --library-path: the library's needed
// sibling comes from there, as with plain dlopen, never from beside the
// library through its $ORIGIN.
TEST_F(DlopenDaemon, DependencyIsTheLoadersAfterTheLibraryPathIsUnset) {
  Dl_info client{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&velmora_version), &client), 0);
  const std::string loader = interpreter();
  ASSERT_FALSE(loader.empty());
  const std::string program = scratch_library("origin-program/velmora_dlopen_program", bytes_of(VELMORA_DLOPEN_PROGRAM));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (const char* who : {"root", "nobody"}) {
    const std::string dir = std::string("origin-") + who + "/";
    filled(dir + "libvelmora_test_plugin_needs_sibling.so", VELMORA_TEST_PLUGIN_NEEDS_SIBLING);
    filled(dir + "libvelmora_test_sibling.so", VELMORA_TEST_SIBLING);
    // The loader's library path: the other sibling, and this client library.
    scratch_library(dir + "alt/libvelmora_test_sibling.so", bytes_of(VELMORA_TEST_SIBLING_ELSEWHERE));
    scratch_library(dir + "alt/libvelmora_client.so.1", bytes_of(client.dli_fname));
  }
  for_root_and_nobody([&](const std::string& who) -> std::string {
    const std::string dir = sandbox_scratch() + "/origin-" + who + "/";
    const std::vector<std::string> args = {"/run/vrel_cache", dir + "libvelmora_test_plugin_needs_sibling.so",
                                           "unset-library-path"};
    std::vector<std::string> by_loader = {"--library-path", dir + "alt", program};
    by_loader.insert(by_loader.end(), args.begin(), args.end());
    std::string failures;
    for (const bool as_command : {false, true}) {
      if (as_command) ::unsetenv("LD_LIBRARY_PATH");
      else ::setenv("LD_LIBRARY_PATH", (dir + "alt").c_str(), 1);
      for (const char* plain : {"1", "0"}) {
        ::setenv("VELMORA_DLOPEN_PLAIN", plain, 1);
        const Outcome run = as_command ? run_program(loader.c_str(), by_loader) : run_program(program.c_str(), args);
        if (run.status != 0 || run.out.find("answer 18 ") == std::string::npos ||
            run.out.find("sibling 20\n") == std::string::npos)
          failures += std::string(as_command ? " ld.so --library-path," : " LD_LIBRARY_PATH unset,") +
                      (*plain == '1' ? " plain dlopen" : " velmora_dlopen") + ": " + run.out + run.err;
      }
    }
    ::unsetenv("VELMORA_DLOPEN_PLAIN");
    ::unsetenv("LD_LIBRARY_PATH");
    return failures;
  });
}

// 16 threads load four libraries, each starting with another, for 30 runs
// (each a fresh process): every handle is its own library's. Under
// ThreadSanitizer the table's lookups, additions and sweeps race as they
// do elsewhere, but the handles are closed once every thread is done:
// ThreadSanitizer does not see the dynamic loader's own lock, which orders
// every thread's use of a link_map before the dlclose that frees it, and
// would report that free as a race (and then deadlock in the report,
// against a thread waiting for the loader's lock).
TEST_F(DlopenDaemon, ThreadsLoadingFourLibrariesEachGetTheirOwn) {
#if defined(__SANITIZE_THREAD__)
  constexpr bool kCloseInEachThread = false;
#else
  constexpr bool kCloseInEachThread = true;
#endif
  const std::vector<std::pair<std::string, int>> libraries = {{filled("lib1.so", VELMORA_TEST_PLUGIN_1), 1},
                                                              {filled("lib2.so", VELMORA_TEST_PLUGIN_2), 2},
                                                              {filled("lib7.so", VELMORA_TEST_PLUGIN_7), 7},
                                                              {filled("lib42.so", VELMORA_TEST_PLUGIN_42), 42}};
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(in_child([&]() -> std::string {
                std::atomic<int> wrong{0}, not_copies{0};
                std::mutex seen_lock;
                std::string seen;
                std::vector<void*> left;  // closed after the threads (under seen_lock)
                std::vector<std::thread> threads;
                for (int t = 0; t < 16; ++t)
                  threads.emplace_back([&, t] {
                    std::vector<void*> handles;
                    for (std::size_t i = 0; i < libraries.size(); ++i) {
                      const auto& [path, answer] = libraries[(t + i) % libraries.size()];
                      velmora_source source{};
                      void* handle = load(path, &source);
                      if (!handle || answer_of(handle) != answer) {
                        ++wrong;
                        Dl_info info{};
                        void* symbol = handle ? ::dlsym(handle, "velmora_test_answer") : nullptr;
                        std::lock_guard hold(seen_lock);
                        seen += " " + path + " gave " + std::to_string(handle ? answer_of(handle) : -2) + " (" +
                                (symbol && ::dladdr(symbol, &info) ? info.dli_fname : "?") + ")";
                      }
                      if (source != VELMORA_SOURCE_COPY) ++not_copies;
                      if (handle) handles.push_back(handle);
                    }
                    if (kCloseInEachThread) {
                      for (void* handle : handles) ::dlclose(handle);
                    } else {
                      std::lock_guard hold(seen_lock);
                      left.insert(left.end(), handles.begin(), handles.end());
                    }
                  });
                for (auto& thread : threads) thread.join();
                for (void* handle : left) ::dlclose(handle);
                if (wrong || not_copies)
                  return std::to_string(wrong) + " of 64 handles of another library, " + std::to_string(not_copies) +
                         " not from the copy:" + seen;
                return "";
              }),
              "");
  }
}

// After a copy is loaded, the file stays that copy when the daemon is gone
// and when the copy has aged out: the same handle, one instance, and
// RTLD_NOLOAD finds it.
TEST_F(DlopenDaemon, LoadedCopyOutlivesTheDaemonAndItsAge) {
  start("max_copy_age = 1\n");
  const std::string a = filled("liba.so", VELMORA_TEST_PLUGIN_7);
  velmora_source source{};
  void* copy = load(a, &source);
  ASSERT_EQ(source, VELMORA_SOURCE_COPY) << velmora_last_error();

  // Aged out: root is offered a module file again (and declines it).
  bool aged = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !aged && std::chrono::steady_clock::now() < end;) {
    int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    velmora_reply reply = VELMORA_REPLY_INIT;
    if (velmora_request(fd, nullptr, &reply) == 0 && reply.kind == VELMORA_NEW) {
      aged = true;
      ::close(reply.fd);
      velmora_release(reply.fill);
    } else if (reply.kind == VELMORA_FOUND) {
      ::close(reply.fd);
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  }
  ASSERT_TRUE(aged) << "the copy never aged out";
  void* again = load(a, &source);
  EXPECT_EQ(again, copy);
  EXPECT_EQ(source, VELMORA_SOURCE_COPY);

  daemon_.reset();
  for (int flags : {RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_NOLOAD}) {
    void* without = load(a, &source, flags);
    EXPECT_EQ(without, copy);
    EXPECT_EQ(source, VELMORA_SOURCE_COPY);
    if (without) ::dlclose(without);
  }
  // One instance: the file itself was never loaded beside the copy.
  EXPECT_EQ(::dlopen(a.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  ::dlclose(again);
  ::dlclose(copy);
}

// Load/unload cycles keep at most a few descriptors, and under a limit of
// 64 descriptors loads keep working and so does the program's own open().
TEST_F(DlopenDaemon, LoadUnloadCyclesKeepAFewDescriptors) {
  const std::string a = filled("liba.so", VELMORA_TEST_PLUGIN_7), b = filled("libb.so", VELMORA_TEST_PLUGIN_42);
  const std::size_t before = open_fd_count();
  for (int cycle = 0; cycle < 2000; ++cycle) {
    velmora_source source{};
    void* handle = load(cycle % 2 ? a : b, &source);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    ASSERT_EQ(source, VELMORA_SOURCE_COPY) << "cycle " << cycle << ": " << velmora_last_error();
    ::dlclose(handle);
  }
  EXPECT_LE(open_fd_count(), before + 4);

  EXPECT_EQ(in_child([&]() -> std::string {
              rlimit limit{64, 64};
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
              for (int cycle = 0; cycle < 300; ++cycle) {
                velmora_source source{};
                void* handle = load(cycle % 2 ? a : b, &source);
                if (!handle || source != VELMORA_SOURCE_COPY)
                  return "cycle " + std::to_string(cycle) + ": " + velmora_last_error();
                ::dlclose(handle);
                int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) return "open failed after cycle " + std::to_string(cycle);
                ::close(fd);
              }
              return "";
            }),
            "");
}

// In a pid namespace without a /proc of its own, /proc/<pid> is another
// process's: a grandchild whose pid in its namespace is this process's pid
// sees this process's descriptors under /proc/<pid>/fd, where this process
// has put another library at every number from 48 on. It loads its own
// copy, by /proc/self/fd/N, never that library.
TEST_F(DlopenDaemon, ProcOfAnotherPidNamespaceNamesNoOtherFile) {
  const std::string lib = filled("liba.so", VELMORA_TEST_PLUGIN_7);
  const pid_t self = ::getpid();
  int go[2], report[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(go[1]);
    ::close(report[0]);
    auto tell = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    char byte;
    (void)!::read(go[0], &byte, 1);
    if (::unshare(CLONE_NEWPID) != 0) tell(std::string("SKIP unshare(CLONE_NEWPID): ") + std::strerror(errno));
    const pid_t init = ::fork();
    if (init < 0) tell("fork failed");
    if (init > 0) {
      int status = 0;
      ::waitpid(init, &status, 0);
      ::_exit(0);
    }
    // Pid 1 of the new namespace: its child takes this test's pid there.
    pid_t tid[1] = {self};
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(tid);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child < 0) tell(std::string("SKIP clone3 with set_tid: ") + std::strerror(errno));
    if (child > 0) {
      int status = 0;
      ::waitpid(static_cast<pid_t>(child), &status, 0);
      ::_exit(0);
    }
    if (::getpid() != self) tell("SKIP the child did not get the pid asked for");
    velmora_source source{};
    void* handle = load(lib, &source);
    Dl_info info{};
    tell(std::to_string(handle ? answer_of(handle) : -1) + " " + std::to_string(source) + " " +
         (handle && ::dladdr(::dlsym(handle, "velmora_test_answer"), &info) ? info.dli_fname : "?"));
  }
  ::close(go[0]);
  ::close(report[1]);
  // The other library at 48 and up, here only: the child was forked before.
  std::vector<int> others;
  int other = ::open(VELMORA_TEST_PLUGIN_42, O_RDONLY | O_CLOEXEC);
  for (int number = 48; number < 64; ++number)
    if (!fd_is_open(number) && ::dup3(other, number, O_CLOEXEC) == number) others.push_back(number);
  ::close(other);
  ::close(go[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  for (int number : others) ::close(number);
  if (outcome.rfind("SKIP ", 0) == 0) GTEST_SKIP() << outcome.substr(5);
  EXPECT_EQ(outcome.rfind("7 1 /proc/self/fd/", 0), 0u) << outcome << " (answer, source, the copy's name)";
}

// The identities of the files behind every loaded object but the copies.
std::set<std::pair<dev_t, ino_t>> loaded_files() {
  std::set<std::pair<dev_t, ino_t>> files;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        struct stat st {};
        if (info->dlpi_name && info->dlpi_name[0] == '/' && ::stat(info->dlpi_name, &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink > 0)
          static_cast<std::set<std::pair<dev_t, ino_t>>*>(data)->insert({st.st_dev, st.st_ino});
        return 0;
      },
      &files);
  return files;
}

// The machine's largest libraries with $ORIGIN in their RUNPATH load from
// their copies, and their dependencies are the files plain dlopen gives
// (libclang-cpp's libLLVM, which its $ORIGIN/../lib finds, loaded first,
// from its copy as well).
TEST_F(DlopenDaemon, LargestLibrariesWithOriginLoadFromTheirCopies) {
  const std::string directory = "/usr/lib/llvm-19/lib/";
  const std::vector<std::string> libraries = {directory + "libLLVM.so.19.1", directory + "libclang-cpp.so.19.1"};
  for (const auto& path : libraries)
    if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not installed here (apt-get install clang-19)";
  // The files that have copies, which the copies stand for.
  std::set<std::pair<dev_t, ino_t>> filled_files;
  for (const auto& path : libraries) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fill_as_root(fd, 0, bytes_of(path.c_str())));
    struct stat st {};
    ::fstat(fd, &st);
    filled_files.insert({st.st_dev, st.st_ino});
    ::close(fd);
  }
  for (const auto& path : libraries) {
    SCOPED_TRACE(path);
    // What each way loads beyond what this process had, the copies' files
    // left out.
    auto dependencies = [&](bool copy) {
      return in_child([&]() -> std::string {
        const auto before = loaded_files();
        velmora_source source{};
        void* handle = copy ? velmora_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL, nullptr, &source)
                            : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::string("not loaded: ") + ::dlerror();
        if (copy && source != VELMORA_SOURCE_COPY) return std::string("not from the copy: ") + velmora_last_error();
        std::string listed;
        for (const auto& file : loaded_files())
          if (!before.contains(file) && !filled_files.contains(file))
            listed += std::to_string(file.first) + ":" + std::to_string(file.second) + " ";
        return "dependencies " + listed;
      });
    };
    const std::string plain = dependencies(false), cached = dependencies(true);
    EXPECT_EQ(cached, plain);
    EXPECT_EQ(plain.rfind("dependencies ", 0), 0u) << plain;
  }
}

}  // namespace
}  // namespace velmora::test
