// Working objects lent to a call for its length and handed back after it (a walk's marks and
// work lists, a search's buffers), so that a call uses the arrays an earlier one grew instead of
// allocating them anew.
//
// The pools are the process's, not a thread's. The module is loaded at run time, so the system
// allocates a thread-local object of it on the thread's first touch, and registers its destructor
// then, and ends the process when either finds memory short: a call made first on a new thread
// would abort where it should fail. Lending and handing back never allocate: a pool keeps a few
// objects in place and lends them where they lie, claimed by one atomic step on a mask of the free
// ones, so leases on several threads at once are sound. A lease that finds every object lent
// makes one of its own for its length.
//
// A pool's objects are never destroyed (they are kept until the process ends): a thread still
// leasing while the process exits finds them standing. What they hold between calls is bounded
// instead: a lease hands its object back emptied of its heap memory when that memory is more than
// the lease's cap (kScratchKeepBytes unless the user names another), so a rare large call pays for
// its own buffers and the process keeps, for good, only what the usual calls reuse.
#pragma once

#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace tovik {

// The heap bytes a pooled object holds, which its lease weighs against its cap: a vector's
// capacity, or the sum a struct of buffers gives through a `held_bytes()` member (written with the
// sum form below, which names every buffer it holds).
template <class U, class A>
size_t scratch_bytes(const std::vector<U, A>& v) noexcept {
  return v.capacity() * sizeof(U);
}
template <class T>
  requires requires(const T& t) {
    { t.held_bytes() } noexcept -> std::same_as<size_t>;
  }
size_t scratch_bytes(const T& t) noexcept {
  return t.held_bytes();
}
template <class... V>
  requires(sizeof...(V) > 1)
size_t scratch_bytes(const V&... v) noexcept {
  return (scratch_bytes(v) + ...);
}

// The largest object a lease hands back as it is, unless its user names another cap: room for
// the buffers of the searches and walks of everyday sizes, small beside the data they read.
inline constexpr size_t kScratchKeepBytes = size_t{1} << 20;

template <class T, size_t kSlots>
class ScratchPool {
  static_assert(kSlots >= 1 && kSlots <= 32);
  static_assert(std::is_nothrow_default_constructible_v<T>, "a lease must not allocate to begin");

 public:
  constexpr ScratchPool() = default;
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // A kept object, lent where it lies as the last lease left it, or null when all are lent.
  T* lend() noexcept {
    uint32_t free = free_.load(std::memory_order_relaxed);
    while (free != 0) {
      const uint32_t lowest = free & (~free + 1);
      if (free_.compare_exchange_weak(free, free & ~lowest, std::memory_order_acquire, std::memory_order_relaxed)) {
        return &slots_[std::countr_zero(lowest)].value;
      }
    }
    return nullptr;
  }

  // Takes back an object lend() gave.
  void give_back(T* lent) noexcept {
    const auto at = reinterpret_cast<const char*>(lent) - reinterpret_cast<const char*>(slots_);
    free_.fetch_or(uint32_t{1} << (static_cast<size_t>(at) / sizeof(Slot)), std::memory_order_release);
  }

  // The heap bytes the pool's objects hold (scratch_bytes of each). A reading for a pool none of
  // whose objects is lent (tests): a lease taken meanwhile changes what it reads.
  size_t kept_bytes() const noexcept {
    size_t bytes = 0;
    for (const Slot& slot : slots_) bytes += scratch_bytes(slot.value);
    return bytes;
  }

 private:
  union Slot {
    T value;
    constexpr Slot() : value() {}
    ~Slot() {}  // kept, never destroyed
  };
  std::atomic<uint32_t> free_{kSlots == 32 ? ~uint32_t{0} : (uint32_t{1} << kSlots) - 1};
  Slot slots_[kSlots];
};

// The process's pool of T for the users that name `Tag`: constant-initialised, so it is there
// before any call and never needs a guard.
template <class Tag, class T, size_t kSlots>
inline constinit ScratchPool<T, kSlots> scratch_pool{};

// A T lent by the pool of `Tag` for the lease's lifetime, as the last lease left it (each user
// clears what it needs cleared and keeps what it grew), or a new one when the pool has none free.
// An object holding more than kKeepBytes of heap memory goes back as a new T, its memory freed.
template <class T, class Tag = T, size_t kSlots = 4, size_t kKeepBytes = kScratchKeepBytes>
class ScratchLease {
  static_assert(std::is_nothrow_move_assignable_v<T>, "handing back must not throw");

 public:
  ScratchLease() noexcept : lent_(pool().lend()), v_(lent_ ? lent_ : &own_.emplace()) {}
  [[gnu::always_inline]] ~ScratchLease() {
    if (!lent_) return;
    if (!keeps()) [[unlikely]] empty_lent();
    pool().give_back(lent_);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  T& operator*() const noexcept { return *v_; }
  T* operator->() const noexcept { return v_; }

  // Whether the object goes back to the pool as it is now: a user that readies it for the next
  // lease (zeroes it, say) need not when it is to be freed.
  bool keeps() const noexcept { return lent_ && scratch_bytes(*lent_) <= kKeepBytes; }

  static ScratchPool<T, kSlots>& pool() noexcept { return scratch_pool<Tag, T, kSlots>; }

 private:
  [[gnu::noinline, gnu::cold]] void empty_lent() noexcept { *lent_ = T(); }

  T* lent_;
  std::optional<T> own_;
  T* v_;
};

}  // namespace tovik
