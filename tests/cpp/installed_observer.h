// An IoObserver that a race test installs for its lifetime to act at some of the seam's moments (a
// sync, a rename, a lock, a directory made); the moments it does not act at do nothing.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "util/platform.h"

namespace tovik::testing {

class InstalledObserver : public IoObserver {
 public:
  InstalledObserver() { FaultInjection::io_observer = this; }
  ~InstalledObserver() { FaultInjection::io_observer = nullptr; }
  InstalledObserver(const InstalledObserver&) = delete;
  InstalledObserver& operator=(const InstalledObserver&) = delete;
  void wrote(int, uint64_t, const void*, size_t) override {}
  void resized(int, uint64_t) override {}
  void synced(int) override {}
};

// An InstalledObserver that runs an action once, at the first of its moments that the subclass
// picks (fire()); a moment the action itself reaches finds it fired already.
class OnceObserver : public InstalledObserver {
 public:
  explicit OnceObserver(std::function<void()> action) : action_(std::move(action)) {}
  bool fired() const { return fired_; }

 protected:
  void fire() {
    if (fired_.exchange(true)) return;
    action_();
  }

 private:
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

}  // namespace tovik::testing
