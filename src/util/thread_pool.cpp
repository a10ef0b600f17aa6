#include "util/thread_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "util/platform.h"
#include "util/runtime_tls.h"

namespace tovik {

namespace {
// Whether this thread runs a task now. Static thread-local storage (the initial-exec model): the
// module is loaded at run time, so a variable of the default model would be allocated by the
// system on a thread's first touch, where memory running out ends the process. One byte of the
// small reserve the system keeps for such variables of objects it loads later.
[[gnu::tls_model("initial-exec")]] thread_local bool t_inside_task = false;

std::atomic<size_t> g_grain_items{ParallelGrain{}.items};
std::atomic<size_t> g_grain_bytes{ParallelGrain{}.bytes};

// The global pool and the process it was built in. Guarded by g_mu, which pthread_atfork holds
// across fork() so the child never inherits it locked by another thread.
std::mutex g_mu;
ThreadPool* g_pool = nullptr;
pid_t g_pool_pid = 0;
bool g_atfork_registered = false;  // guarded by g_mu

// The room a starting thread wants free besides its stack: the first allocations of its work,
// with a wide margin.
constexpr size_t kThreadStartReserve = size_t{1} << 20;

void before_fork() { g_mu.lock(); }
void after_fork_parent() { g_mu.unlock(); }
void after_fork_child() {
  // The workers did not survive the fork. Abandon the pool object (leaked on purpose: destroying
  // it would join threads that do not exist and lock mutexes a vanished worker may hold).
  g_pool = nullptr;
  g_mu.unlock();
}
}  // namespace

struct ThreadPool::Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t tasks = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;
  std::exception_ptr error;
};

namespace detail {

bool thread_start_refused() { return fault_fires(FaultInjection::fail_thread_countdown); }

bool thread_can_run() {
  // Held in a volatile so that the allocation is really made: a compiler may drop a pair of
  // malloc and free whose result is otherwise unused.
  void* volatile probe = std::malloc(kThreadStartReserve);
  if (probe == nullptr) return false;
  std::free(probe);
  // The C++ runtime's thread-local block, which every throw reaches: in place from the thread's
  // start where the loader made it static, and nothing is done; left dynamic (another object of
  // the process had it allocated before the module loaded), it is allocated now, while the room
  // just found is there, rather than at this thread's first exception, which memory running out
  // would throw with memory still short.
  void* volatile runtime_block = settle_runtime_thread_storage();
  (void)runtime_block;
  return true;
}

void report_start(ThreadStart& start, bool runs) {
  std::lock_guard<std::mutex> lock(start.mu);
  start.state = runs ? 1 : 2;
  start.cv.notify_one();
}

bool await_start(ThreadStart& start) {
  std::unique_lock<std::mutex> lock(start.mu);
  start.cv.wait(lock, [&] { return start.state != 0; });
  return start.state == 1;
}

}  // namespace detail

ThreadPool::ThreadPool(size_t workers) {
  try {
    workers_.reserve(workers);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (size_t i = 0; i < workers; ++i) {
    std::thread t = start_thread<std::thread>([this] { worker_loop(); });
    if (!t.joinable()) break;  // the system has no more to give now: run with those started
    workers_.push_back(std::move(t));  // within the reserved capacity: cannot throw
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

ThreadPool& ThreadPool::global() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Registered here, not through std::call_once, whose state is thread-local storage of the C++
  // runtime (see thread_can_run); tried again after a refusal (memory short), the pid check below
  // covering a fork made meanwhile.
  if (!g_atfork_registered) {
    g_atfork_registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
  }
  // The pid check covers a fork made through a path that skipped the atfork handlers.
  if (g_pool == nullptr || g_pool_pid != getpid()) {
    unsigned hw = std::thread::hardware_concurrency();
    g_pool = new ThreadPool(hw > 1 ? hw - 1 : 0);  // lives until process exit
    g_pool_pid = getpid();
  }
  return *g_pool;
}

bool ThreadPool::inside_task() { return t_inside_task; }

void ThreadPool::work_on(Job& job) {
  const bool was_inside = t_inside_task;
  t_inside_task = true;
  while (true) {
    size_t t = job.next.fetch_add(1, std::memory_order_relaxed);
    if (t >= job.tasks) break;
    try {
      (*job.fn)(t);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.mu);
      if (!job.error) job.error = std::current_exception();
    }
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.tasks) {
      std::lock_guard<std::mutex> lock(job.mu);
      job.finished.notify_all();
    }
  }
  t_inside_task = was_inside;
}

void ThreadPool::worker_loop() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      // A job whose task numbers are all handed out leaves the queue; its last tasks may still run.
      if (job->next.load(std::memory_order_relaxed) >= job->tasks) {
        queue_.pop_front();
        continue;
      }
    }
    work_on(*job);
  }
}

void ThreadPool::run(size_t tasks, const std::function<void(size_t)>& fn) {
  if (tasks == 0) return;
  if (workers_.empty() || tasks == 1 || t_inside_task) {
    const bool was_inside = t_inside_task;
    t_inside_task = true;
    struct Restore {
      bool v;
      ~Restore() { t_inside_task = v; }
    } restore{was_inside};
    for (size_t t = 0; t < tasks; ++t) fn(t);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->tasks = tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
  }
  wake_.notify_all();
  work_on(*job);
  {
    std::unique_lock<std::mutex> lock(job->mu);
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == job->tasks; });
  }
  {
    // Drop the job from the queue if no worker has done so yet.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == job) {
        queue_.erase(it);
        break;
      }
    }
  }
  if (job->error) std::rethrow_exception(job->error);
}

ParallelGrain parallel_grain() {
  return ParallelGrain{g_grain_items.load(std::memory_order_relaxed), g_grain_bytes.load(std::memory_order_relaxed)};
}

ScopedParallelGrain::ScopedParallelGrain(ParallelGrain grain) : before_(parallel_grain()) {
  g_grain_items.store(grain.items == 0 ? 1 : grain.items, std::memory_order_relaxed);
  g_grain_bytes.store(grain.bytes == 0 ? 1 : grain.bytes, std::memory_order_relaxed);
}

ScopedParallelGrain::~ScopedParallelGrain() {
  g_grain_items.store(before_.items, std::memory_order_relaxed);
  g_grain_bytes.store(before_.bytes, std::memory_order_relaxed);
}

}  // namespace tovik
