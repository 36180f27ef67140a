#include "preparation/preparation.hpp"

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "cache/cached_binary.hpp"
#include "log.hpp"
#include "preparation/worker_process.hpp"

namespace velmora::preparation {
namespace {

constexpr const char* kTarget = "Velmora::preparation";

std::pair<std::uint64_t, std::uint64_t> pair_of(const cache::Key& key) { return {key.dev, key.ino}; }

void set(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  counter.store(value, std::memory_order_relaxed);
}

void add(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// When a copy made now should be made again: at half its age, or a minute
// before it expires, whichever is later; never, without an age or with an
// age of 0 (the copy expires as it is made: renewing it would only prepare
// the library again and again, and hand out nothing).
std::chrono::nanoseconds renewal_time(std::chrono::nanoseconds now, const std::optional<std::chrono::seconds>& age) {
  if (!age || *age == std::chrono::seconds::zero()) return std::chrono::nanoseconds::max();
  const std::chrono::nanoseconds lead = std::min<std::chrono::nanoseconds>(*age / 2, std::chrono::minutes(1));
  return now + *age - lead;
}

}  // namespace

Preparation::Preparation(cache::SharedCache cache, const Config& config, std::string worker, Counters& counters)
    : cache_(std::move(cache)), worker_(std::move(worker)), counters_(counters) {
  apply(config);
}

void Preparation::reconfigure(const Config& config) {
  apply(config);
  if (config.prepare.empty()) return;
  // The first list that a reload brings starts the thread.
  if (auto started = start(); !started)
    VELMORA_LOG(log::Level::Error, kTarget, started.error().message());
}

void Preparation::apply(const Config& config) {
  auto settings = std::make_shared<Settings>();
  settings->list = PrepareList{.globs = config.prepare, .min_size = config.prepare_min_size.value_or(0)};
  if (config.max_copy_age) settings->max_copy_age = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(*config.max_copy_age, 1ULL << 40)));
  {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    scan_due_ = true;
    failed_.clear();
  }
  wake_.notify_one();
}

std::shared_ptr<const Preparation::Settings> Preparation::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Result<void> Preparation::start() {
  // Only once, and only for a list: a daemon that prepares nothing has no
  // thread for it.
  {
    std::lock_guard lock(mutex_);
    if (started_ || settings_->list.empty()) return {};
    started_ = true;
  }
  // Every signal blocked in the thread: SIGUSR1 and SIGHUP are the
  // listener's (through its signalfd), and SIGCHLD of the workers is not
  // waited for by a handler.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  Result<void> started;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& error) {
    started = fail("Could not start the preparation thread", Error::from_errno(error.code().value()));
    std::lock_guard lock(mutex_);
    started_ = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void Preparation::request(int library, uid_t uid) noexcept {
  try {
    const auto current = settings();
    if (current->list.empty()) return;
    auto listed = listed_file(library, current->list);
    if (!listed) return;
    const auto owner = static_cast<Owner>(uid);
    // Most misses are of a library queued or being prepared already (many
    // programs start at once): they end here, before the file is opened.
    {
      std::lock_guard lock(mutex_);
      if (!takes_request_locked(owner, listed->identity)) return;
    }
    // An open file of the daemon's own, never the client's: one opened with
    // flags of the client's choosing (O_DIRECT) may fail every read of the
    // worker's, and the library would then count as failed for everyone.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", library);
    Fd copy(::open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat reopened {};
    if (!copy || ::fstat(copy.get(), &reopened) != 0 || identity_of(reopened).key != listed->identity.key) return;
    {
      std::lock_guard lock(mutex_);
      if (!takes_request_locked(owner, listed->identity)) return;
      push(owner, Job{.library = std::move(copy), .path = listed->path, .key = listed->identity.key});
      ++requests_;
    }
    wake_.notify_one();
  } catch (...) {
    // Out of memory: the request is dropped; the client was answered anyway.
  }
}

bool Preparation::takes_request_locked(Owner owner, const Identity& identity) const {
  const auto key = pair_of(identity.key);
  if (pending_.contains(key)) return false;
  if (auto failed = failed_.find(key); failed != failed_.end() && failed->second == identity) return false;
  auto own = queues_.find(owner);
  const std::size_t held = own == queues_.end() ? 0 : own->second.size();
  return requests_ < kQueueLimit && held < kPerUser;
}

void Preparation::push(Owner owner, Job job) {
  // Whatever a step that runs out of memory leaves undone, the steps before
  // it are undone too: a key pending without its job would never be
  // prepared again.
  const auto key = pair_of(job.key);
  auto& queue = queues_[owner];
  const bool first = queue.empty();
  if (first) turns_.push_back(owner);
  try {
    queue.push_back(std::move(job));
    try {
      pending_.insert(key);
    } catch (...) {
      queue.pop_back();
      throw;
    }
  } catch (...) {
    if (first) turns_.pop_back();
    throw;
  }
  set(counters_.queued, ++waiting_);
}

std::chrono::nanoseconds Preparation::queue_renewals() {
  const auto now = cache::Cache::boot_time();
  std::vector<std::pair<const cache::Key, Record>*> due;
  for (auto& entry : records_)
    if (entry.second.renew_at <= now) due.push_back(&entry);
  if (!due.empty()) {
    // A key queued or being prepared already is not renewed: its job makes
    // the copy. A record is due no more once it is seen to, so that one
    // left out for want of memory is due again the next time round.
    std::vector<cache::Key> queued;
    queued.reserve(due.size());
    std::exception_ptr fault;
    {
      std::lock_guard lock(mutex_);
      try {
        for (auto* entry : due) {
          auto& [key, record] = *entry;
          if (!pending_.contains(pair_of(key))) {
            push(kRenewOwner, Job{.path = record.path, .key = key, .renew = true});
            queued.push_back(key);
          }
          record.renew_at = std::chrono::nanoseconds::max();
        }
      } catch (...) {
        fault = std::current_exception();
      }
    }
    // The cache holds on to the copies of those queued, a fault's included,
    // told with this mutex let go (the cache's is never taken under it).
    if (!queued.empty()) {
      auto cache = cache_->lock();
      if (!cache.poisoned())
        for (const cache::Key& key : queued) cache->hold_while_renewed(key);
    }
    if (fault) std::rethrow_exception(fault);
  }
  // Renewals come due by time: the nearest one bounds the wait.
  std::chrono::nanoseconds soonest = std::chrono::nanoseconds::max();
  for (const auto& [key, record] : records_) soonest = std::min(soonest, record.renew_at);
  return soonest;
}

std::optional<std::pair<Preparation::Owner, Preparation::Job>> Preparation::next_job(std::chrono::nanoseconds renewal) {
  std::unique_lock lock(mutex_);
  if (turns_.empty() && !scan_due_) {
    if (renewal == std::chrono::nanoseconds::max())
      wake_.wait(lock);
    else
      wake_.wait_for(lock, renewal - cache::Cache::boot_time());
    return std::nullopt;
  }
  if (scan_due_) return std::nullopt;
  // Renewals first, so that a copy in use is replaced before it expires;
  // then users' requests in turn, before the scan: a library someone asks
  // for is in use now, and takes the room first.
  auto turn = std::ranges::find(turns_, kRenewOwner);
  if (turn == turns_.end()) turn = std::ranges::find_if(turns_, [](Owner owner) { return owner != kScanOwner; });
  if (turn == turns_.end()) turn = turns_.begin();
  const Owner owner = *turn;
  turns_.erase(turn);
  auto& queue = queues_[owner];
  Job job = std::move(queue.front());
  queue.pop_front();
  set(counters_.queued, --waiting_);
  if (queue.empty())
    queues_.erase(owner);
  else
    turns_.push_back(owner);
  if (owner != kScanOwner && owner != kRenewOwner) --requests_;
  return std::make_pair(owner, std::move(job));
}

namespace {

// A fault (std::bad_alloc, a broken invariant) ends one step of the
// preparation, never its thread. Called from inside a catch block.
void report_fault() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& fault) {
      log::write_text(std::string("Preparation step ended by an internal fault: ") + fault.what() + "\n");
    }
  } catch (...) {
    // No memory even for the line, or no description: the bare line.
    try {
      log::write_text("Preparation step ended by an internal fault\n");
    } catch (...) {
    }
  }
}

}  // namespace

void Preparation::run() noexcept {
  for (;;) {
    try {
      bool scanning = false;
      {
        std::lock_guard lock(mutex_);
        scanning = std::exchange(scan_due_, false);
      }
      if (scanning) scan(*settings());
      auto job = next_job(queue_renewals());
      if (!job) continue;
      const cache::Key key = job->second.key;
      const bool renew = job->second.renew;
      try {
        prepare(std::move(job->second), *settings());
      } catch (...) {
        report_fault();
      }
      // Renewed or not, the copy ages as any from here.
      if (renew) {
        auto cache = cache_->lock();
        if (!cache.poisoned()) cache->renewal_ended(key);
      }
      std::lock_guard lock(mutex_);
      pending_.erase(pair_of(key));
    } catch (...) {
      report_fault();
    }
  }
}

void Preparation::scan(const Settings& settings) {
  std::vector<std::string> paths;
  for (const auto& pattern : settings.list.globs) {
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0)
      for (std::size_t i = 0; i < found.gl_pathc && paths.size() < kScanLimit; ++i) paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
  }
  // The files that programs read most lately first (their access time,
  // which mapping a library moves at least daily): where the cache cannot
  // hold every listed library, it holds those in use.
  struct Found {
    std::string path;
    Identity identity;
    cache::ModTime accessed;
  };
  std::vector<Found> listed;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& path : paths) {
    // Only a regular file is opened: opening a device or a FIFO may do
    // something by itself. Its access time, for the order, is the one
    // read here.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) continue;
    auto checked = listed_file(file.get(), settings.list);
    if (!checked) continue;
    if (!seen.insert(pair_of(checked->identity.key)).second) continue;
    listed.push_back(Found{std::move(checked->path), checked->identity,
                           cache::ModTime{target.st_atim.tv_sec, target.st_atim.tv_nsec}});
  }
  std::ranges::stable_sort(listed, [](const Found& a, const Found& b) {
    return std::pair(a.accessed.sec, a.accessed.nsec) > std::pair(b.accessed.sec, b.accessed.nsec);
  });
  std::size_t queued = 0;
  for (auto& file : listed) {
    if (cache_->lock()->holds_copy(file.identity.key, file.identity.modified)) continue;
    std::lock_guard lock(mutex_);
    if (pending_.contains(pair_of(file.identity.key))) continue;
    push(kScanOwner, Job{.path = std::move(file.path), .key = file.identity.key});
    ++queued;
  }
  VELMORA_LOG(log::Level::Info, kTarget,
              "Listed libraries: " + std::to_string(listed.size()) + " found, " + std::to_string(queued) +
                  " to prepare");
}

void Preparation::prepare(Job job, const Settings& settings) {
  // 1. The file, checked again as it is now.
  Fd library = std::move(job.library);
  if (!library) library = Fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!library) {
    records_.erase(job.key);
    return;
  }
  auto listed = listed_file(library.get(), settings.list);
  if (!listed) {
    VELMORA_LOG(log::Level::Debug, kTarget, "Not preparing " + job.path + ": " + listed.error().message());
    records_.erase(job.key);
    return;
  }
  const Identity before = listed->identity;
  if (!job.renew && cache_->lock()->holds_copy(before.key, before.modified)) return;

  // 2. The worker writes a fresh memory file that nobody else can see: no
  //    lock is held while it runs.
  auto created = cache::CachedBinary::create(before.modified);
  if (!created) {
    VELMORA_LOG(log::Level::Warn, kTarget, "Could not prepare " + listed->path + ": " + created.error().message());
    return;
  }
  const cache::SharedBinary binary = std::move(*created);
  int module_file = -1;
  if (auto writer = binary->write(); auto fd = writer->file_descriptor()) module_file = *fd;
  auto copy = run_worker(worker_, library.get(), module_file, limits_for(before.size));
  if (!copy) {
    add(counters_.prepare_failures);
    VELMORA_LOG(log::Level::Warn, kTarget, "Could not prepare " + listed->path + ": " + copy.error().message());
    std::lock_guard lock(mutex_);
    failed_[pair_of(before.key)] = before;
    records_.erase(before.key);
    return;
  }

  // 3. The file must still be the one that was read: one written meanwhile
  //    has a new modification time, and one replaced by a rename, or
  //    renamed, removed or given another owner or mode, a new change time
  //    (the kernel moves it with every change of its links). Either loses
  //    the copy.
  struct stat now {};
  if (::fstat(library.get(), &now) != 0 || identity_of(now) != before) {
    VELMORA_LOG(log::Level::Info, kTarget, listed->path + " changed while it was prepared: its copy is dropped");
    records_.erase(before.key);
    return;
  }

  // 4. Sealed outside the index, then put in it.
  Result<void> sealed = binary->write()->finalize(copy->reloc_list_offset);
  if (!sealed) {
    add(counters_.prepare_failures);
    VELMORA_LOG(log::Level::Warn, kTarget, "Could not prepare " + listed->path + ": " + sealed.error().message());
    return;
  }
  Result<void> adopted;
  {
    auto cache = cache_->lock();
    if (cache.poisoned()) return;
    // A root client may have filled the key meanwhile: its copy stays,
    // unless this one renews the daemon's own.
    if (!job.renew && cache->holds_copy(before.key, before.modified)) return;
    adopted = cache->adopt(before.key, binary);
  }
  if (!adopted) {
    VELMORA_LOG(log::Level::Info, kTarget, "Not keeping the copy of " + listed->path + ": " + adopted.error().message());
    std::lock_guard lock(mutex_);
    failed_[pair_of(before.key)] = before;
    records_.erase(before.key);
    return;
  }
  add(counters_.prepared);
  add(copy->randomized ? counters_.randomized : counters_.plain);
  VELMORA_LOG(log::Level::Debug, kTarget,
              "Prepared " + listed->path +
                  (copy->randomized ? ": randomized, " + std::to_string(copy->units) + " units"
                                    : ": plain copy (" + copy->plain_reason + ")"));
  records_[before.key] = Record{.path = listed->path,
                                .identity = before,
                                .renew_at = renewal_time(cache::Cache::boot_time(), settings.max_copy_age)};
}

}  // namespace velmora::preparation
