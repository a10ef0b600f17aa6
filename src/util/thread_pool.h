// The process-wide worker pool for data-parallel work (k-means assignment and centroid sums, codebook
// training, a fold's collection, builders, encoding and checksums).
//
// One pool per process, created on first use with one worker per processor beyond the calling
// thread, which takes part in every job it submits. A job is a number of tasks; `run` hands the
// task numbers out to the workers and the caller and returns when all have finished, so callers see
// a plain blocking call.
//
// Fork safety: a child process has only the thread that called fork(), so the parent's workers do
// not exist there. `global()` notices that it runs in another process than the pool was built in
// and builds a new pool; the old one is abandoned without touching its locks (a worker may have
// held one at the moment of the fork).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovik {

namespace detail {
// The handshake of a thread being started: the new thread says whether it can run at all.
struct ThreadStart {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 not yet known, 1 runs, 2 gave up
};
// Whether a start is refused by an injected fault (tests).
bool thread_start_refused();
// Called first on the new thread: whether the memory its first steps need is there; a thread that
// finds no room gives up before it starts its work. Thread-local storage that the system allocates
// on a thread's first touch ends the process when it cannot: this library keeps none, and the C++
// runtime's block (which the thread's first exception reaches, thrown when memory ran out) is
// touched here once the room is found, which costs nothing where it is static (util/runtime_tls.h).
bool thread_can_run();
void report_start(ThreadStart& start, bool runs);
bool await_start(ThreadStart& start);
}  // namespace detail

// Starts `body` (moved into the thread) on a thread of its own, or returns an empty thread when
// none can be had: the system refuses one (std::thread throws), memory for its bookkeeping is
// short, or the thread finds no room for its first steps (thread_can_run). Never ends the process.
template <class Thread, class F>
Thread start_thread(F body) {
  detail::ThreadStart start;
  Thread thread;
  try {
    // An injected refusal takes the road of a real one: the exception std::thread throws.
    if (detail::thread_start_refused()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    thread = Thread([&start, body = std::move(body)]() mutable {
      const bool runs = detail::thread_can_run();
      detail::report_start(start, runs);  // `start` is not touched after this
      if (runs) body();
    });
  } catch (const std::system_error&) {
    return Thread();
  } catch (const std::bad_alloc&) {
    return Thread();
  }
  if (!detail::await_start(start)) {
    thread.join();
    return Thread();
  }
  return thread;
}

// Starts `job` on a thread of its own, for work that need not hold up the caller (memory to free,
// a wait on the device) but must be over by a step the caller names: the returned thread is joined
// there, or when it goes. When no thread can be had the job runs here before the call returns, and
// the thread returned is empty. The job is called by reference: it must outlive the thread. It
// must not throw: on a thread of its own nothing would catch it (the process would end).
template <class F>
std::jthread start_beside(F& job) {
  static_assert(std::is_nothrow_invocable_v<F&>, "a job beside the caller handles its own failures");
  std::jthread thread = start_thread<std::jthread>([&job] { job(); });
  if (!thread.joinable()) job();
  return thread;
}

class ThreadPool {
 public:
  // Up to `workers` threads besides the callers; 0 runs every job on the calling thread. Workers
  // that cannot be started (no thread or no memory to be had) are done without: the jobs run on
  // those that started, or on the calling thread alone.
  explicit ThreadPool(size_t workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool, sized from the processor count. Built on first use; `warm_up` builds it
  // ahead, while memory is plentiful, so its workers need not be started under pressure.
  static ThreadPool& global();
  static void warm_up() { (void)global(); }

  // Threads that work on a job: the workers plus the calling thread.
  size_t concurrency() const { return workers_.size() + 1; }
  // Whether the calling thread runs a task of some job now; a job it submits runs serially.
  static bool inside_task();

  // Runs fn(t) for every task number t in [0, tasks) and returns when all have finished. Calls
  // from inside a task run serially on that thread (no nested job can wait for busy workers). An
  // exception thrown by a task is rethrown here after the others have finished.
  void run(size_t tasks, const std::function<void(size_t)>& fn);

  // Splits [0, n) into contiguous ranges of at least `min_chunk` items, about a few per thread, and
  // runs fn(begin, end) for each.
  template <class F>
  void parallel_for(size_t n, size_t min_chunk, F&& fn) {
    if (n == 0) return;
    if (min_chunk == 0) min_chunk = 1;
    size_t chunks = concurrency() * 4;
    size_t max_chunks = (n + min_chunk - 1) / min_chunk;
    if (chunks > max_chunks) chunks = max_chunks;
    const size_t base = n / chunks, extra = n % chunks;
    run(chunks, [&](size_t c) {
      size_t begin = c * base + (c < extra ? c : extra);
      size_t end = begin + base + (c < extra ? 1 : 0);
      fn(begin, end);
    });
  }

 private:
  struct Job;
  void worker_loop();
  static void work_on(Job& job);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// How much work a data-parallel pass over a snapshot hands one task: `items` records of a
// fixed-size section, or `bytes` of a checksum. A pass smaller than two tasks' worth runs on the
// calling thread alone, so a small checkpoint never wakes the workers. One setting for the
// process; tests lower it (ScopedParallelGrain) to send small graphs down the parallel paths.
struct ParallelGrain {
  size_t items = size_t{1} << 14;
  size_t bytes = size_t{1} << 20;
};
ParallelGrain parallel_grain();

// Sets the grain for its lifetime, then restores the one before. For tests: the setting is not
// meant to change while a pass runs.
class ScopedParallelGrain {
 public:
  explicit ScopedParallelGrain(ParallelGrain grain);
  ~ScopedParallelGrain();
  ScopedParallelGrain(const ScopedParallelGrain&) = delete;
  ScopedParallelGrain& operator=(const ScopedParallelGrain&) = delete;

 private:
  ParallelGrain before_;
};

}  // namespace tovik
