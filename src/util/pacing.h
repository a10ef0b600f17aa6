// How a wait for another process shares its thread with the caller. A call may wait for something
// only another process (or another thread of this one) ends: a lock someone holds, a pipe's peer.
// Such a wait must neither stop the caller's other threads nor ignore the caller's wish to stop,
// yet the layers that wait know nothing of the caller. So the waiting layer is handed a pacing:
// `let_go` before the wait begins, `check` at least every kWaitCheckMs while it waits (and at once
// after a signal woke it), `take_back` once the wait is over, whichever way. A failure from `check`
// ends the wait with that error, having taken nothing and changed nothing. The Python binding lets
// the interpreter run other threads between `let_go` and `take_back` and runs its signal handlers
// in `check`, so Ctrl-C ends the wait with KeyboardInterrupt.
#pragma once

#include <algorithm>
#include <chrono>

#include "util/error.h"

namespace tovik {

class WaitPacing {
 public:
  virtual ~WaitPacing() = default;
  virtual void let_go() {}
  virtual Status check() { return {}; }
  virtual void take_back() {}
};

// How long a wait goes at most between two checks.
inline constexpr int kWaitCheckMs = 50;

// `pacing.let_go()` now, `take_back()` when this goes. Taking back may end the thread instead
// (an interpreter that finalises ends its daemon threads as they take its lock back), which
// leaves by unwinding the stack, through this destructor too.
class PacingScope {
 public:
  explicit PacingScope(WaitPacing& pacing) : pacing_(pacing) { pacing_.let_go(); }
  ~PacingScope() noexcept(false) { pacing_.take_back(); }
  PacingScope(const PacingScope&) = delete;
  PacingScope& operator=(const PacingScope&) = delete;

 private:
  WaitPacing& pacing_;
};

// Sleeps for `ns` nanoseconds, or less when a signal comes to this thread meanwhile: true then.
bool pause_slice(long ns);

// Asks `try_once()` (a DbResult<bool>: whether what is waited for was had, taken when it was)
// until it says so, in short slices at first (a holder often lets go soon), then a few each check,
// with `pacing` let go for the whole wait and checked at least every kWaitCheckMs and at once after
// a signal; a failed check ends the wait with its error. The first ask is the caller's: a wait
// begins only for what was not had at once.
template <class TryOnce>
Status wait_paced(WaitPacing& pacing, TryOnce&& try_once) {
  constexpr long kFirstSliceNs = 500'000;
  constexpr long kLongestSliceNs = 10'000'000;
  PacingScope scope(pacing);
  long slice_ns = kFirstSliceNs;
  auto last_check = std::chrono::steady_clock::now();
  for (;;) {
    const bool woken = pause_slice(slice_ns);
    slice_ns = std::min(slice_ns * 2, kLongestSliceNs);
    const auto now = std::chrono::steady_clock::now();
    if (woken || now - last_check >= std::chrono::milliseconds(kWaitCheckMs)) {
      last_check = now;
      TOVIK_TRY(pacing.check());
    }
    TOVIK_ASSIGN_OR_RETURN(const bool had, try_once());
    if (had) return {};
  }
}

}  // namespace tovik
