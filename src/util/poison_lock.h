// A reader-writer lock and a mutex that remember an internal failure. When a C++ exception
// unwinds out of a section that holds the lock exclusively (any hold, for the mutex), the lock
// is poisoned for good: the state behind it may be half-changed, so every later acquisition is
// refused with "poisoned lock: another task failed inside". The Database class and the index
// classes keep their shared state behind these.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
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
    explicit WriteGuard(PoisonRwLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&& o) noexcept
        : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_release);
      lock_->mu_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    PoisonRwLock* lock_;
    int exceptions_;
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
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mu_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    PoisonMutex* m_;
    int exceptions_;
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

}  // namespace tovik
