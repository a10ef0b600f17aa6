#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include "util/platform.h"
#include "util/thread_pool.h"

namespace tovik {
namespace {

TEST(ThreadPoolTest, RunsEveryTaskOnce) {
  ThreadPool& pool = ThreadPool::global();
  EXPECT_EQ(&pool, &ThreadPool::global());
  EXPECT_GE(pool.concurrency(), 1u);
  std::vector<std::atomic<int>> hits(10007);
  pool.parallel_for(hits.size(), 16, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);

  // Nested jobs run on the calling worker instead of waiting for busy ones.
  std::atomic<int> inner{0};
  pool.run(8, [&](size_t) { pool.run(4, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 32);
}

TEST(ThreadPoolTest, ExceptionsReachTheCaller) {
  ThreadPool pool(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(50,
                        [&](size_t t) {
                          ran.fetch_add(1);
                          if (t == 17) throw std::runtime_error("task failed");
                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50) << "the other tasks still finish";
  ThreadPool serial(0);
  int count = 0;
  serial.run(5, [&](size_t) { ++count; });
  EXPECT_EQ(count, 5);
}

TEST(ThreadPoolTest, ForkedChildBuildsItsOwnPool) {
  ThreadPool::global().run(16, [](size_t) {});  // the parent's workers exist and have run
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a child waiting on the parent's workers would hang; the alarm ends it instead
    // The parent's workers are gone; a rebuilt pool has live workers of its own, so the tasks run
    // on more than the calling thread. The first task waits for a second thread to take one,
    // however late a loaded machine lets it start.
    const bool has_workers = ThreadPool::global().concurrency() > 1;
    std::atomic<int> sum{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto seen = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return threads.size();
    };
    ThreadPool::global().run(64, [&](size_t t) {
      {
        std::lock_guard<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      for (int i = 0; t == 0 && has_workers && i < 30000 && seen() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sum.fetch_add(static_cast<int>(t));
    });
    const bool parallel = !has_workers || threads.size() > 1;
    _exit(sum.load() == 64 * 63 / 2 && parallel ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched.
  std::atomic<int> after{0};
  ThreadPool::global().run(8, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 8);
}

// A worker the system refuses (std::thread throws, as it does when no thread or no stack can be
// had) is done without: the workers started before it do the work, or the calling thread alone.
// Before, the threads already started were destroyed while joinable and the process ended.
TEST(ThreadPoolTest, WorkersThatCannotStartAreDoneWithout) {
  for (int64_t refused_at : {1, 2, 4}) {
    FaultInjection::fail_thread_countdown = refused_at;
    ThreadPool pool(6);
    FaultInjection::reset();
    EXPECT_EQ(pool.concurrency(), static_cast<size_t>(refused_at)) << "start refused at " << refused_at;
    std::vector<std::atomic<int>> hits(1000);
    pool.parallel_for(hits.size(), 8, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_THROW(pool.run(10, [](size_t t) { if (t == 3) throw std::bad_alloc(); }), std::bad_alloc);
  }
}

// A thread started beside the caller that cannot be had runs its job before the call returns.
TEST(ThreadPoolTest, JobBesideRunsHereWithoutAThread) {
  std::thread::id ran_on;
  auto job = [&]() noexcept { ran_on = std::this_thread::get_id(); };
  FaultInjection::fail_thread_countdown = 1;
  std::jthread beside = start_beside(job);
  FaultInjection::reset();
  EXPECT_FALSE(beside.joinable());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  beside = start_beside(job);
  ASSERT_TRUE(beside.joinable());
  beside.join();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tovik
