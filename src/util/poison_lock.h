// A reader-writer lock and a mutex that remember an internal failure. When a C++ exception
// leaves a section that holds the lock exclusively (any hold, for the mutex), the lock is poisoned
// for good: the state behind it may be half-changed, so every later acquisition is refused with
// "poisoned lock: another task failed inside". The Database class and the index classes keep
// their shared state behind these.
//
// The frame that catches the exception inside the hold poisons it (`poison_on_failure`, or the
// guard's `poison()` where the frame first sorts out the failures it expects): a guard could tell
// on its own that it goes because of an exception only by asking the C++ runtime for the
// exceptions in flight, which reads the runtime's per-thread block. The runtime is loaded at run
// time with the module, so the system allocates that block on a thread's first touch and ends the
// process when memory is short: asked on every hold, it would make the first hold on a new thread
// a point where a short allocation aborts instead of failing. A throw reaches the block too, but
// only after the failure it reports.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tovik {

inline constexpr char kPoisonedLockMessage[] = "poisoned lock: another task failed inside";

template <class T>
class PoisonRwLock {
 public:
  PoisonRwLock() = default;
  explicit PoisonRwLock(T value) : value_(std::move(value)) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(PoisonRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->mu_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    PoisonRwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(PoisonRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->mu_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    // The state behind the lock may be half-changed: every later acquisition is refused.
    void poison() const { lock_->poisoned_.store(true, std::memory_order_release); }

   private:
    PoisonRwLock* lock_;
  };

  // Shared hold; nothing (and no hold) when the lock is poisoned.
  std::optional<ReadGuard> read() {
    mu_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock_shared();
      return std::nullopt;
    }
    return std::optional<ReadGuard>(std::in_place, this);
  }

  // Exclusive hold; nothing (and no hold) when the lock is poisoned.
  std::optional<WriteGuard> write() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<WriteGuard>(std::in_place, this);
  }

  // read() and write() without waiting: `busy` tells that the lock was not free (nothing taken).
  std::optional<ReadGuard> try_read(bool& busy) {
    busy = !mu_.try_lock_shared();
    if (busy) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock_shared();
      return std::nullopt;
    }
    return std::optional<ReadGuard>(std::in_place, this);
  }
  std::optional<WriteGuard> try_write(bool& busy) {
    busy = !mu_.try_lock();
    if (busy) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<WriteGuard>(std::in_place, this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->mu_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    // The state behind the mutex may be half-changed: every later acquisition is refused.
    void poison() const { m_->poisoned_.store(true, std::memory_order_release); }

   private:
    PoisonMutex* m_;
  };

  std::optional<Guard> lock() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// What memory running out inside a hold does to the lock: poisons it as any exception does, or
// spares it, for a frame whose state stays whole when an allocation fails (it builds beside the
// old state, or ends what the failed step began) and that catches std::bad_alloc inside the hold.
enum class OutOfMemory { Poisons, Spares };

// Runs `f()` inside the exclusive hold `guard` keeps; an exception leaving it poisons the lock on
// its way through (std::bad_alloc aside, with OutOfMemory::Spares). The unwinding that ends a
// thread (pthread_exit, as the interpreter does to a daemon thread that takes its lock back while
// it finalises) is no failure of `f`: it leaves the lock as it is, so that what the thread
// committed is still written back when the handle is dropped. Every site that poisons on its way
// out makes the same exception.
template <OutOfMemory kOutOfMemory = OutOfMemory::Poisons, class Guard, class F>
decltype(auto) poison_on_failure(const Guard& guard, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    if constexpr (kOutOfMemory == OutOfMemory::Poisons) guard.poison();
    throw;
  } catch (...) {
    guard.poison();
    throw;
  }
}

}  // namespace tovik
