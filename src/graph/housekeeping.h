// Housekeeping of a multi-file database after an optimisation: snapshot files and WAL segments no
// longer needed are deleted, or moved into trash/ when they cannot be deleted. Nothing is reported.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "graph/manifest.h"

namespace tovik {

// Removes every snapshot file of dir/snapshots whose generation is neither `keep_gen` nor
// `prev_gen`. Names other than "snap_" + 16 digits + ".gds", and entries that are not regular
// files (directories, links, FIFOs), are never touched.
void remove_stale_snapshots(const std::string& dir, uint64_t keep_gen, uint64_t prev_gen);

// Keeps the two newest snapshot files and the manifest's two generations; removes the others.
// Returns how many it deleted or moved into trash/.
uint64_t cleanup_snapshots(const std::string& dir, const Manifest& manifest);

// Removes the WAL segment files of dir/wal older than the one before `active_seg` (deleted, or
// moved into trash/ when they cannot be), regular files only; other names are never touched.
// Returns how many it removed. Call it only once a manifest naming `active_seg` is durable.
uint64_t remove_stale_segments(const std::string& dir, uint64_t active_seg);

// Runs what an optimise lets go of once its result is durable and in place (the writer's leftover
// arrays) on a thread of its own, while the optimise waits for its syncs. One job at a time: a
// hand-over first waits for the job before it, so at most one such thread lives per owner, and
// `wait` (called by the owner's close and destructor) returns once everything handed over has
// been let go. A thread that cannot be started runs its job on the caller's thread.
//
// A forked child inherits the owner but not its thread, and maybe a lock that thread held at the
// fork: the child leaves the parent's state untouched and starts one of its own, so it never waits
// for the parent's job.
class BackgroundRelease {
 public:
  BackgroundRelease() : state_(std::make_shared<State>()), pid_(::getpid()) {}
  ~BackgroundRelease() { wait(); }
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Runs job() on a new thread, which destroys the job (and what it captured) before it is
  // counted as done. The job must not throw.
  template <class Job>
  void hand_over(Job&& job) {
    wait();
    {
      std::lock_guard g(state_->mu);
      ++state_->running;
    }
    // Shared with the thread, so the job is still at hand when the thread cannot be started.
    auto run = std::make_shared<std::function<void()>>();
    *run = [state = state_, job = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job))]() mutable {
      (*job)();
      job.reset();
      std::lock_guard g(state->mu);
      --state->running;
      state->done.notify_all();
    };
    try {
      std::thread([run] { (*run)(); }).detach();
    } catch (const std::system_error&) {
      (*run)();
    }
  }

  // Returns once every job handed over so far has finished.
  void wait() {
    if (::getpid() != pid_) {
      (void)new std::shared_ptr<State>(std::move(state_));  // abandoned, as the worker pool's is
      state_ = std::make_shared<State>();
      pid_ = ::getpid();
    }
    std::unique_lock g(state_->mu);
    state_->done.wait(g, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    size_t running = 0;
  };
  std::shared_ptr<State> state_;
  pid_t pid_;
};

}  // namespace tovik
