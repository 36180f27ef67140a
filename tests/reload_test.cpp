// reload_config: what SIGHUP does to the running cache, the per-user limit
// and the log, for each kind of file the operator may leave behind.
#include "connection/service/reload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "log.hpp"

namespace velmora::connection {
namespace {

constexpr cache::ModTime kTime{1700000000, 5};
cache::Key key(std::uint64_t n) { return {7, n}; }

constexpr Config kRunning{.max_cache_size = std::nullopt, .max_cache_entries = 3};

// What the listener holds: the running configuration, and a cache of at most
// three entries with the counted copies of keys 1, 2 and 3 (1 KiB each, 3
// the most recently used).
struct Running {
  explicit Running(std::string path) : source{.path = std::move(path), .running = kRunning} {
    for (std::uint64_t n = 1; n <= 3; ++n) fill(n);
  }

  void fill(std::uint64_t n) {
    auto entry = cache.lock()->get(key(n), kTime);
    ASSERT_TRUE(entry);
    {
      auto writer = (*entry)->write();
      ASSERT_EQ(::ftruncate(writer->file_descriptor().value(), 1024), 0);
      ASSERT_TRUE(writer->finalize(0));
    }
    ASSERT_TRUE(cache.lock()->finished(key(n), *entry));
  }

  std::vector<std::uint64_t> cached() {
    std::vector<std::uint64_t> numbers;
    for (const auto& k : cache.lock()->lru_keys()) numbers.push_back(k.ino);
    return numbers;
  }

  ReloadSource source;
  Mutex<cache::Cache> cache{kRunning};
  UserLimit users{kDefaultMaxConnectionsPerUser};
};

// A scratch directory for the file, and the log on a pipe with the daemon's
// default filter.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "reload_test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    log_read_ = Fd(ends[0]);
    log_write_ = Fd(ends[1]);
    log::install(log::Filter::parse("warn"), log_write_.get());
  }
  void TearDown() override {
    log::install(log::Filter::parse("warn"), 2);
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }

  std::string path() const { return dir_ + "/vrel_cached.conf"; }

  // Writes the file, or removes it for null.
  void write_config(const char* contents) {
    ::unlink(path().c_str());
    if (!contents) return;
    const std::string_view text = contents;
    Fd file(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string log_text() {
    log::flush();
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(log_read_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }

  std::string dir_;
  Fd log_read_, log_write_;
};

TEST_F(Reload, AppliesAReadableFileAtOnceAndKeepsTheRunningOneOtherwise) {
  struct Case {
    const char* name;
    const char* file;  // null: no file at the path
    std::vector<std::uint64_t> cached;  // most recently used first
    std::uint64_t bytes;
    std::uint64_t per_user;
    bool applied;
    const char* line;  // after "[LEVEL Velmora] "
  };
  const Case cases[] = {
      {"count limit shrunk", "max_cache_entries = 1\n", {3}, 1024, 256, true,
       "[INFO  Velmora] Reloaded config file $: max_cache_entries 3 -> 1 (2 entries evicted)"},
      {"size limit shrunk", "max_cache_entries = 3\nmax_cache_size = 2\n", {3, 2}, 2048, 256, true,
       "[INFO  Velmora] Reloaded config file $: max_cache_size none -> 2 (1 entry evicted)"},
      {"limits grown, the other settings set",
       "max_cache_entries = 5\nmax_connections_per_user = 5\nmax_copy_age = 60\n", {3, 2, 1}, 3072, 5,
       true,
       "[INFO  Velmora] Reloaded config file $: max_cache_entries 3 -> 5, "
       "max_connections_per_user 256 -> 5, max_copy_age none -> 60"},
      {"limit left out: no limit", "", {3, 2, 1}, 3072, 256, true,
       "[INFO  Velmora] Reloaded config file $: max_cache_entries 3 -> none"},
      {"the same file", "max_cache_entries = 3\n", {3, 2, 1}, 3072, 256, true,
       "[INFO  Velmora] Reloaded config file $: nothing changed"},
      {"unreadable file", nullptr, {3, 2, 1}, 3072, 256, false,
       "[ERROR Velmora] Could not reload config file $: No such file or directory (os error 2); "
       "keeping the running configuration"},
      {"invalid value", "max_cache_entries = 1\nmax_connections_per_user = -1\n", {3, 2, 1}, 3072, 256,
       false,
       "[ERROR Velmora] Could not reload config file $: invalid value: integer `-1`, expected an "
       "unsigned 64-bit integer for key `max_connections_per_user` at line 2 column 28; keeping the "
       "running configuration"},
      {"repeated key", "max_cache_entries = 1\nmax_cache_entries = 1\n", {3, 2, 1}, 3072, 256, false,
       "[ERROR Velmora] Could not reload config file $: duplicate field `max_cache_entries` at line 2 "
       "column 21; keeping the running configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running running(path());
    write_config(c.file);

    reload_config(running.source, running.cache, running.users);

    EXPECT_EQ(running.cached(), c.cached);
    EXPECT_EQ(running.cache.lock()->total_size(), c.bytes);
    EXPECT_EQ(running.users.limit(), c.per_user);
    if (!c.applied) {
      EXPECT_EQ(running.source.running, kRunning);
    }
    std::string line = c.line;
    line.replace(line.find('$'), 1, path());
    EXPECT_EQ(log_text(), line + "\n");

    // The copies that stayed are the same ones: a root lookup finds them
    // filled, with no new entry and no refill.
    const auto fills = running.cache.lock()->figures().fills;
    for (auto n : c.cached) {
      auto entry = running.cache.lock()->find(key(n), kTime);
      ASSERT_TRUE(entry) << n;
      EXPECT_EQ(entry->unlocked().published_state(), cache::BinaryState::Finalized);
    }
    EXPECT_EQ(running.cache.lock()->figures().fills, fills);
  }
}

// The reloaded limits hold for what comes next, not only at the reload.
TEST_F(Reload, ShrunkLimitHoldsForLaterFillings) {
  Running running(path());
  write_config("max_cache_entries = 2\n");
  reload_config(running.source, running.cache, running.users);
  EXPECT_EQ(running.cached(), (std::vector<std::uint64_t>{3, 2}));
  running.fill(4);
  EXPECT_EQ(running.cached(), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_EQ(running.source.running, (Config{.max_cache_size = std::nullopt, .max_cache_entries = 2}));
}

}  // namespace
}  // namespace velmora::connection
