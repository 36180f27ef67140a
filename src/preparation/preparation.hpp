// Preparation: the daemon's own preparation of the libraries it lists.
//
// The configuration's `prepare` globs name libraries that the daemon
// prepares without a root client: each in a worker process (run_worker),
// one at a time, on a thread of the preparation's own, which holds neither
// the cache's mutex nor any entry's lock while a worker runs. The copy is
// written into a fresh memory file outside the index, sealed there
// (CachedBinary::finalize) and only then put in the index (Cache::adopt),
// so that the key's old copy is handed out until the new one is in.
//
// It prepares, for files that listed_file() accepts:
//   - at start and after each reload, every listed library without a copy
//     (a scan of the globs), within the cache's limits: an adopted copy never
//     evicts another;
//   - a library that a client asked for and the cache had no copy of
//     (request(), from the client's session: the client is answered as
//     before, and a later request finds the copy);
//   - a copy it made, again, before it reaches max_copy_age (at half its
//     age, or a minute before it, whichever is later).
// A file whose identity changed while it was prepared (written, or
// replaced by a rename) loses its copy. A worker that crashes, hangs,
// overruns a limit or refuses is a failure of that library alone: logged,
// counted (prepare_failures), and not tried again until the file changes
// or the configuration is reloaded.
//
// Requests wait in a bounded queue, at most kPerUser of any one user's and
// kQueueLimit in all, served in turn user by user, so that a user asking
// for many libraries delays another's by one preparation at most. They go
// after the renewals and before the scan's jobs, which wait without a bound
// (the scan takes at most kScanLimit paths, a renewal is one per copy).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cache.hpp"
#include "config.hpp"
#include "fd.hpp"
#include "preparation/listed_file.hpp"
#include "statistics.hpp"

namespace velmora::preparation {

class Preparation {
 public:
  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::size_t kPerUser = 4;
  // The most paths one scan takes from the globs.
  static constexpr std::size_t kScanLimit = 8192;

  // Nothing runs until start(). `worker` is the worker executable's path.
  Preparation(cache::SharedCache cache, const Config& config, std::string worker, Counters& counters);
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  // Starts the preparation's thread (every signal blocked), which scans the
  // list at once, unless it runs already or the list is empty (then the
  // first reload that lists a library starts it); it runs for the rest of
  // the process's life, so the object must never be destroyed after this.
  // Fails with the thread's system error.
  Result<void> start();

  // A session found no copy of the file behind `library` for `uid`: when
  // the file is listed, the daemon's own descriptor of it (opened again
  // through /proc/self/fd, so that the worker never reads the client's open
  // file with the client's flags) waits in the queue,
  // within the queue's bounds. Cheap (fstat, readlink, fnmatch), never
  // waits for a worker; a request that does not fit is dropped.
  void request(int library, uid_t uid) noexcept;

  // The reloaded configuration: the list, the size and the age; then a
  // scan, and every library is tried again. Starts the thread for a first
  // list (an error line when it cannot).
  void reconfigure(const Config& config);

 private:
  struct Settings {
    PrepareList list;
    std::optional<std::chrono::seconds> max_copy_age;
  };
  struct Job {
    Fd library{};        // a request's descriptor; none for a scan
    std::string path{};  // where the file was found
    cache::Key key{};
    bool renew = false;  // replaces a copy of the same file
  };
  struct Record {
    std::string path;
    Identity identity;
    std::chrono::nanoseconds renew_at;
  };
  // Whose job it is: a user's uid, or one of the two owners of the jobs
  // that no user asked for, which no uid can be.
  using Owner = std::int64_t;
  static constexpr Owner kScanOwner = -1;
  static constexpr Owner kRenewOwner = -2;

  void apply(const Config& config);
  void run() noexcept;
  // Queues the renewals that are due, and has the cache hold on to their
  // copies; when the next one comes due (nanoseconds::max(): never).
  std::chrono::nanoseconds queue_renewals();
  // Waits for work, until `renewal` at the latest; the job to do next, or
  // nothing to look again.
  std::optional<std::pair<Owner, Job>> next_job(std::chrono::nanoseconds renewal);
  void scan(const Settings& settings);
  void prepare(Job job, const Settings& settings);
  // With mutex_ held: whether a request of `owner` for the file of
  // `identity` is queued (none queued or running for the key, the same
  // version not failed, the queue's bounds not reached).
  bool takes_request_locked(Owner owner, const Identity& identity) const;
  void push(Owner owner, Job job);  // with mutex_ held
  std::shared_ptr<const Settings> settings() const;

  cache::SharedCache cache_;
  const std::string worker_;
  Counters& counters_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const Settings> settings_;
  bool scan_due_ = true;
  bool started_ = false;
  std::map<Owner, std::deque<Job>> queues_;
  std::list<Owner> turns_;  // owners with jobs, next first
  std::size_t requests_ = 0;  // jobs of users, not of the scan
  std::size_t waiting_ = 0;   // all jobs in queues_ (Counters::queued)
  std::set<std::pair<std::uint64_t, std::uint64_t>> pending_;  // keys queued or running
  std::map<std::pair<std::uint64_t, std::uint64_t>, Identity> failed_;

  // The thread's own, used without the mutex.
  std::unordered_map<cache::Key, Record> records_;  // copies made, for renewal
};

}  // namespace velmora::preparation
