// Short detached threads, each doing a little of what a client session does
// (stack use, one mmap/munmap pair), with a fixed number in flight: started
// through ThreadStacks, or directly on glibc's own 2 MiB stacks.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "connection/listener/thread_stacks.hpp"

namespace {

using velmora::connection::ThreadStacks;

void session_like_work() {
  // Volatile, so that the compiler keeps the writes, 64 of them 256 bytes apart, though nothing
  // reads the array.
  volatile char frame[16 << 10];
  for (std::size_t i = 0; i < sizeof frame; i += 256) frame[i] = static_cast<char>(i);
  constexpr std::size_t kMapped = 64 << 10;
  void* mapped =
      ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  // One write per 4096 bytes, 16 in all, makes the kernel back the mapping with memory before it
  // goes.
  for (std::size_t i = 0; i < kMapped; i += 4096) static_cast<volatile char*>(mapped)[i] = 1;
  ::munmap(mapped, kMapped);
}

bool spawn_on_glibc_stack(std::function<void()> body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, ThreadStacks::kStackSize);
  // On the heap because the detached thread may run after this call has returned; once started,
  // the thread owns and deletes it.
  auto* task = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
        (*owned)();
        return nullptr;
      },
      task);
  ::pthread_attr_destroy(&attr);
  // No thread took ownership, so the task is still ours.
  if (rc != 0) delete task;
  return rc == 0;
}

// Keeps state.range(0) threads in flight, starting a new one as each ends.
template <typename Spawn>
void run_sessions(benchmark::State& state, Spawn spawn) {
  const int limit = static_cast<int>(state.range(0));
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  for (auto _ : state) {
    // wait returns only once the count differs from seen, so each pass compares a fresh value with
    // the limit.
    for (int seen = in_flight->load(); seen >= limit; seen = in_flight->load())
      in_flight->wait(seen);
    // Counted before the spawn: a quick thread could otherwise decrement first. Only this loop
    // adds, so the count never passes limit.
    in_flight->fetch_add(1);
    // The body shares ownership of the counter, as the last thread may still be in notify_one when
    // run_sessions returns.
    const bool started = spawn([in_flight] {
      session_like_work();
      in_flight->fetch_sub(1);
      in_flight->notify_one();
    });
    // The body will not run, so its slot is given back here, or the final wait would never end.
    if (!started) {
      in_flight->fetch_sub(1);
      state.SkipWithError("thread creation failed");
      break;
    }
  }
  // Lets the last threads finish outside the timed loop, so that none runs on into the next
  // measurement.
  for (int seen = in_flight->load(); seen > 0; seen = in_flight->load()) in_flight->wait(seen);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReusedStacks(benchmark::State& state) {
  // Static, so that one instance serves every run of this benchmark, and the captureless lambda
  // can name it.
  static ThreadStacks stacks;
  run_sessions(state, [](ThreadStacks::Task body) {
    return stacks.spawn_detached(std::move(body)).has_value();
  });
}

void BM_GlibcStacks(benchmark::State& state) { run_sessions(state, spawn_on_glibc_stack); }

// Limits of 1, 2, 4, 8, 16 and 32. Wall time, because the work is done in threads that the main
// thread's CPU time leaves out.
BENCHMARK(BM_ReusedStacks)->RangeMultiplier(2)->Range(1, 32)->UseRealTime();
BENCHMARK(BM_GlibcStacks)->RangeMultiplier(2)->Range(1, 32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
