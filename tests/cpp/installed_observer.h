// An IoObserver that a race test installs for its lifetime to act at some of the seam's moments (a
// sync, a rename, a lock, a directory made); the moments it does not act at do nothing.
#pragma once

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

}  // namespace tovik::testing
