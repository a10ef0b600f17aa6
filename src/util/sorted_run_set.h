// SortedRunSet: an ordered set of small trivially copyable values kept in sorted contiguous runs.
//
// The change set keeps, per node, the ordered ends of its added and deleted edges. A tree set pays
// an allocation and some 48 bytes of node per element, a pointer chase per step of an iteration,
// and a free per element when the change set is dropped. Here a set is one sorted array while it
// is small (most nodes hold a handful of ends): a look-up is a binary search, an iteration walks
// memory in order, and dropping the set is one free.
//
// A single array would make a hub quadratic (every insertion shifts what follows it), so once a set
// outgrows kFlatMax it becomes a list of sorted chunks of at most kChunkMax values each: an
// insertion or erasure binary-searches the chunk list, then shifts within one chunk, and a full
// chunk splits in two. Each change thus moves at most kChunkMax values plus, on a split or when a
// chunk empties, the chunk list (one entry per at least kChunkMax / 2 values), which keeps a
// million insertions into one set linear in practice whatever their order. Below kFlatMin values a
// chunked set folds back into one array.
//
// The handle is 16 bytes, so a dense node-keyed map of these sets stays small per node. A set of
// one small trivially copyable value (an edge end, a node id) keeps it inside the handle: a sparse
// load gives most nodes a single in-edge, and an allocation each would cost more than the value.
// Iteration order is ascending; iterators and references die with any change to the set, and with
// a move of it (a single value moves with its handle).
//
// The change set holds millions of these small arrays and drops them all at once when it is folded
// into a snapshot: one free per array there costs more than the fold's writing. So a set of
// trivially copyable values may take its small arrays from a RunPool instead, which carves them
// from large slabs and gives the slabs back whole. A pooled array is the pool's to free: the set
// merely forgets it when it is destroyed, assigned over or moved from, and hands it back for reuse
// only to a change made with the pool it came from (see insert and erase).
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/platform.h"

namespace tovik {

// Small blocks carved in sequence from slabs, each size's freed blocks kept for the next request
// of that size; release() gives every slab back at once. The slabs are mapped from the kernel, not
// taken from the heap: a pool let go under newer allocations would otherwise leave a hole in the
// heap that stays resident. Not thread-safe: its sets' writer owns it.
class RunPool {
 public:
  static constexpr size_t kMaxBlock = 1024;  // larger arrays come from the heap

  RunPool() = default;
  // A copy of what holds a pool holds copies of its sets, and a copied set owns a heap array: the
  // copy's pool starts empty.
  RunPool(const RunPool&) : RunPool() {}
  RunPool& operator=(const RunPool&) = delete;
  RunPool(RunPool&& other) noexcept { take_from(other); }
  RunPool& operator=(RunPool&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  ~RunPool() { release(); }

  // A block of `bytes` (at most kMaxBlock), 8-aligned.
  void* allocate(size_t bytes) {
    const size_t size = round(bytes);
    void*& head = free_[size / 8];
    if (head != nullptr) {
      void* p = head;
      std::memcpy(&head, p, sizeof head);
      free_bytes_ -= size;
      in_use_ += size;
      return p;
    }
    if (static_cast<size_t>(end_ - next_) < size) {
      add_slab(next_slab());
    }
    void* p = next_;
    next_ += size;
    in_use_ += size;
    return p;
  }
  // Takes back a block this pool gave out with the same `bytes`.
  void give_back(void* p, size_t bytes) {
    const size_t size = round(bytes);
    void*& head = free_[size / 8];
    std::memcpy(p, &head, sizeof head);
    head = p;
    in_use_ -= size;
    free_bytes_ += size;
  }
  // Blocks given out and not back, and blocks given back and not out again. A freed block serves
  // only a request of its own size, so sets that grow in step (every node gaining its second edge,
  // then its third) leave each smaller size's blocks behind: the owner moves its arrays to a new
  // pool when these pile up (see SortedRunSet::move_to_pool).
  size_t bytes_in_use() const { return in_use_; }
  size_t bytes_given_back() const { return free_bytes_; }
  // Frees every slab. Whatever was carved from them must be gone or never touched again.
  void release() {
    slabs_.clear();
    slabs_.shrink_to_fit();
    next_ = end_ = nullptr;
    std::fill(std::begin(free_), std::end(free_), nullptr);
    slab_bytes_held_ = 0;
    in_use_ = 0;
    free_bytes_ = 0;
  }
  // Bytes of slabs held, used or not.
  size_t bytes_held() const { return slab_bytes_held_; }
  // At most what requests for `bytes` more of blocks map: the slabs added once the current one's
  // rest is used up (each may leave a block's worth unused at its end).
  size_t growth_bytes(size_t bytes) const {
    const size_t rest = static_cast<size_t>(end_ - next_);
    if (bytes <= rest) return 0;
    size_t mapped = 0;
    for (size_t slabs = slabs_.size(), usable = 0; usable < bytes - rest; ++slabs) {
      const size_t slab = slab_size(slabs);
      mapped += slab;
      usable += slab - kMaxBlock;
    }
    return mapped;
  }
  // Adds the next slab now when the current one's rest is short of `bytes` and that slab holds
  // them, so that requests for `bytes` more of blocks map nothing. For a small commit, which must
  // not run out of memory applying what its log already holds: the slab is one a later request
  // would add anyway, where holding room for it instead would map and unmap a slab at every
  // commit whose sets are served from the blocks given back. A larger need is left to
  // growth_bytes.
  void ready(size_t bytes) {
    if (bytes <= static_cast<size_t>(end_ - next_)) return;
    const size_t slab = next_slab();
    if (bytes <= slab - kMaxBlock) add_slab(slab);
  }
  // Maps room for `bytes` more of blocks at once, so that requests up to that total (in rounded
  // sizes) map nothing more and cannot fail. Only before the first request.
  void reserve(size_t bytes) {
    if (bytes != 0 && static_cast<size_t>(end_ - next_) < bytes) add_slab(bytes);
  }

 private:
  static constexpr size_t kFirstSlab = size_t{64} << 10;
  static constexpr size_t kLargestSlab = size_t{1} << 20;
  static size_t round(size_t bytes) { return (bytes + 7) & ~size_t{7}; }
  // Carving continues in a new slab of `bytes`; what the last one had left is not used.
  // A few edges need no megabyte: slabs double from 64 KiB to 1 MiB.
  static size_t slab_size(size_t slabs_held) {
    return std::min(kLargestSlab, kFirstSlab << std::min<size_t>(slabs_held, 4));
  }
  size_t next_slab() const { return slab_size(slabs_.size()); }
  void add_slab(size_t bytes) {
    slabs_.emplace_back(bytes);
    next_ = reinterpret_cast<char*>(slabs_.back().data());
    end_ = next_ + bytes;
    slab_bytes_held_ += bytes;
  }
  void take_from(RunPool& other) {
    slabs_ = std::move(other.slabs_);
    other.slabs_.clear();
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    std::copy(std::begin(other.free_), std::end(other.free_), std::begin(free_));
    std::fill(std::begin(other.free_), std::end(other.free_), nullptr);
    slab_bytes_held_ = std::exchange(other.slab_bytes_held_, 0);
    in_use_ = std::exchange(other.in_use_, 0);
    free_bytes_ = std::exchange(other.free_bytes_, 0);
  }

  std::vector<AnonymousMemory> slabs_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  void* free_[kMaxBlock / 8 + 1] = {};  // by size / 8: the head of that size's freed blocks
  size_t slab_bytes_held_ = 0;
  size_t in_use_ = 0;
  size_t free_bytes_ = 0;
};

template <class T>
class SortedRunSet {
 public:
  static constexpr uint32_t kFlatMax = 256;   // a flat set above this many values becomes chunked
  static constexpr uint32_t kChunkMax = 256;  // a chunk above this many values splits in two
  static constexpr uint32_t kFlatMin = 64;    // a chunked set at or below this many values flattens

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    const_iterator& operator++() {
      if (++p_ == end_) next_run();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    friend class SortedRunSet;
    friend class View;
    using RunIt = typename std::vector<std::vector<T>>::const_iterator;
    // Past the end is p_ == nullptr, the same for both layouts.
    void next_run() {
      if (run_ != runs_end_ && ++run_ != runs_end_) {
        p_ = run_->data();
        end_ = p_ + run_->size();
      } else {
        p_ = end_ = nullptr;
      }
    }
    const T* p_ = nullptr;
    const T* end_ = nullptr;
    RunIt run_{};
    RunIt runs_end_{};
  };
  using iterator = const_iterator;
  using value_type = T;
  using size_type = size_t;

 private:
  struct Chunked;

 public:
  // A copy of a set's handle that owns nothing: it reads the set's values as they were when it was
  // taken, and stays valid until the set changes or its values move (to another pool, or freed
  // with it). Moving the set itself leaves the view valid: an array or chunk record stays where it
  // is, and a set of one value is copied into the view. An index can thus hold views of sets
  // that live in a map whose entries move.
  class View {
   public:
    View() = default;
    explicit View(const SortedRunSet& set) {
      std::memcpy(bytes_, set.bytes_, sizeof bytes_);
      cap_ = set.cap_;
    }
    size_t size() const {
      if (cap_ == kChunkedTag) return chunks()->size;
      if (cap_ == 0) return 0;
      if (is_inline()) return 1;
      uint32_t n;
      std::memcpy(&n, bytes_ + 8, sizeof n);
      return n;
    }
    bool empty() const { return cap_ == 0; }
    const_iterator begin() const {
      const_iterator it;
      if (cap_ == kChunkedTag) {
        const auto& runs = chunks()->runs;
        it.run_ = runs.begin();
        it.runs_end_ = runs.end();
        it.p_ = runs.front().data();
        it.end_ = it.p_ + runs.front().size();
      } else if (cap_ != 0) {
        it.p_ = flat();
        it.end_ = it.p_ + size();
      }
      return it;
    }
    const_iterator end() const { return const_iterator(); }
    // Starts loading the first few cache lines of values (see SortedRunSet::prefetch).
    void prefetch() const {
      if (cap_ == 0 || is_inline()) return;
      const T* data = cap_ == kChunkedTag ? chunks()->runs.front().data() : flat();
      const size_t n = cap_ == kChunkedTag ? chunks()->runs.front().size() : size();
      const char* p = reinterpret_cast<const char*>(data);
      const size_t bytes = std::min<size_t>(n * sizeof(T), 4 * 64);
      for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
      if (bytes != 0) __builtin_prefetch(p + bytes - 1);
    }

   private:
    bool is_inline() const { return kCanInline && cap_ == kInlineTag; }
    void* ptr() const {
      void* p;
      std::memcpy(&p, bytes_, sizeof p);
      return p;
    }
    const T* flat() const {
      if (is_inline()) return std::launder(reinterpret_cast<const T*>(bytes_));
      return static_cast<const T*>(ptr());
    }
    const Chunked* chunks() const { return static_cast<const Chunked*>(ptr()); }
    alignas(8) unsigned char bytes_[12] = {};
    uint32_t cap_ = 0;
  };

  SortedRunSet() = default;
  SortedRunSet(std::initializer_list<T> values) {
    for (const T& v : values) insert(v);
  }
  SortedRunSet(const SortedRunSet& other) {
    if (other.chunked()) {
      set_ptr(new Chunked(*other.chunks()));
      cap_ = kChunkedTag;
    } else if (other.is_inline()) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      cap_ = kInlineTag;
    } else if (const uint32_t n = other.flat_size(); n != 0) {
      T* data = allocate(n);
      std::copy(other.flat(), other.flat() + n, data);
      set_flat(data, n, n);
    }
  }
  SortedRunSet(SortedRunSet&& other) noexcept { take_from(other); }
  SortedRunSet& operator=(const SortedRunSet& other) {
    if (this != &other) *this = SortedRunSet(other);
    return *this;
  }
  SortedRunSet& operator=(SortedRunSet&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  ~SortedRunSet() { release(); }

  size_t size() const { return chunked() ? chunks()->size : flat_size(); }
  bool empty() const { return size() == 0; }

  const_iterator begin() const {
    const_iterator it;
    if (chunked()) {
      const auto& runs = chunks()->runs;
      it.run_ = runs.begin();
      it.runs_end_ = runs.end();
      it.p_ = runs.front().data();
      it.end_ = it.p_ + runs.front().size();
    } else if (const uint32_t n = flat_size(); n != 0) {
      it.p_ = flat();
      it.end_ = flat() + n;
    }
    return it;
  }
  const_iterator end() const { return const_iterator(); }

  // A hint, changing nothing: starts loading the set's first few cache lines of values (none to
  // load for a set that holds its one value in the handle).
  void prefetch() const {
    const T* data = nullptr;
    size_t n = 0;
    if (chunked()) {
      data = chunks()->runs.front().data();
      n = chunks()->runs.front().size();
    } else if (!is_inline() && cap_ != 0) {
      data = flat();
      n = flat_size();
    }
    const char* p = reinterpret_cast<const char*>(data);
    const size_t bytes = std::min<size_t>(n * sizeof(T), 4 * 64);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    if (bytes != 0) __builtin_prefetch(p + bytes - 1);
  }

  bool contains(const T& v) const {
    if (!chunked()) return std::binary_search(flat(), flat() + flat_size(), v);
    const auto& runs = chunks()->runs;
    auto run = run_for(runs, v);
    return run != runs.end() && std::binary_search(run->begin(), run->end(), v);
  }
  size_t count(const T& v) const { return contains(v) ? 1 : 0; }

  // The first value not below `v`, or end().
  const_iterator lower_bound(const T& v) const {
    const_iterator it;
    if (!chunked()) {
      const T* data = flat();
      const T* end = data + flat_size();
      const T* at = std::lower_bound(data, end, v);
      if (at != end) {
        it.p_ = at;
        it.end_ = end;
      }
      return it;
    }
    const auto& runs = chunks()->runs;
    auto run = run_for(runs, v);
    if (run == runs.end()) return it;
    it.run_ = run;
    it.runs_end_ = runs.end();
    it.p_ = &*std::lower_bound(run->begin(), run->end(), v);
    it.end_ = run->data() + run->size();
    return it;
  }

  // True when `v` was not there and is now. With a pool, a small array the set grows into comes
  // from it, and a pooled array it grows out of goes back to it: pass the pool the set's pooled
  // arrays came from, or none.
  bool insert(const T& v, RunPool* pool = nullptr) {
    if (chunked()) return insert_chunked(v);
    if constexpr (kCanInline) {
      if (cap_ == 0) {
        set_inline(v);
        return true;
      }
    }
    T* data = flat();
    uint32_t size = flat_size();
    T* at = std::lower_bound(data, data + size, v);
    if (at != data + size && !(v < *at)) return false;
    if (size == kFlatMax) {
      to_chunks(pool);
      return insert_chunked(v);
    }
    const size_t pos = static_cast<size_t>(at - data);
    if (size == capacity()) data = grow(pool);
    std::move_backward(data + pos, data + size, data + size + 1);
    data[pos] = v;
    set_flat_size(size + 1);
    return true;
  }

  // True when `v` was there and is gone. The pool, as for insert, takes back an emptied array.
  bool erase(const T& v, RunPool* pool = nullptr) {
    if (chunked()) return erase_chunked(v);
    T* data = flat();
    const uint32_t size = flat_size();
    T* at = std::lower_bound(data, data + size, v);
    if (at == data + size || v < *at) return false;
    if (size == 1) {
      release(pool);
      return true;
    }
    std::move(at + 1, data + size, at);
    set_flat_size(size - 1);
    return true;
  }

  // Copies a pooled array into a block of `to` as large as the values need, leaving the old block
  // to its pool, which the caller is about to release. Other layouts stay as they are.
  void move_to_pool(RunPool& to) {
    if (!pooled()) return;
    const uint32_t n = flat_size();
    T* data = static_cast<T*>(to.allocate(pooled_bytes(n)));
    std::uninitialized_copy(flat(), flat() + n, data);
    set_flat(data, n, n | kPooledBit);
  }

  // Erases every value `pred` holds for; returns how many went.
  template <class Pred>
  size_t erase_if(Pred pred) {
    SortedRunSet kept;
    size_t gone = 0;
    for (const T& v : *this) {
      if (pred(v)) ++gone;
      else kept.append_largest(v);
    }
    if (gone != 0) *this = std::move(kept);
    return gone;
  }

  friend bool operator==(const SortedRunSet& a, const SortedRunSet& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr uint32_t kChunkedTag = UINT32_MAX;
  static constexpr uint32_t kInlineTag = UINT32_MAX - 1;
  static constexpr uint32_t kExactMax = 8;
  // One value fits in the handle's first 12 bytes when copying its bytes copies it.
  static constexpr bool kCanInline =
      std::is_trivially_copyable_v<T> && sizeof(T) <= 12 && alignof(T) <= 8;
  // Pooled arrays are raw bytes, filled by copying and never destroyed value by value.
  static constexpr bool kCanPool =
      std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> && alignof(T) <= 8;
  // Set in cap_ beside a flat array's capacity when the array is a pool's.
  static constexpr uint32_t kPooledBit = uint32_t{1} << 30;
  struct Chunked {
    size_t size = 0;
    std::vector<std::vector<T>> runs;  // never empty, no run empty, runs ascending
  };

  // The handle's layouts, told apart by cap_:
  //   0            empty, nothing allocated;
  //   kInlineTag   one value, held in bytes_ itself;
  //   kChunkedTag  bytes_[0, 8) points to the Chunked record;
  //   otherwise    flat: bytes_[0, 8) points to the sorted array of cap_ values (without
  //                kPooledBit, set when a pool holds the array), bytes_[8, 12) is how many it holds.
  bool chunked() const { return cap_ == kChunkedTag; }
  bool is_inline() const { return kCanInline && cap_ == kInlineTag; }
  void* ptr() const {
    void* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set_ptr(void* p) { std::memcpy(bytes_, &p, sizeof p); }
  // The values of a flat or inline set (null when empty).
  T* flat() const {
    if (is_inline()) return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(bytes_)));
    return static_cast<T*>(ptr());
  }
  uint32_t flat_size() const {
    if (cap_ == 0) return 0;
    if (is_inline()) return 1;
    uint32_t n;
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return n;
  }
  void set_flat_size(uint32_t n) { std::memcpy(bytes_ + 8, &n, sizeof n); }
  uint32_t capacity() const { return is_inline() ? 1 : cap_ & ~kPooledBit; }
  bool pooled() const { return !chunked() && !is_inline() && (cap_ & kPooledBit) != 0; }
  static size_t pooled_bytes(uint32_t cap) { return size_t{cap} * sizeof(T); }
  Chunked* chunks() const { return static_cast<Chunked*>(ptr()); }

  void set_flat(T* data, uint32_t size, uint32_t cap) {
    set_ptr(data);
    set_flat_size(size);
    cap_ = cap;
  }
  void set_inline(const T& v) {
    ::new (static_cast<void*>(bytes_)) T(v);
    cap_ = kInlineTag;
  }
  void take_from(SortedRunSet& other) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    cap_ = other.cap_;
    std::memset(other.bytes_, 0, sizeof other.bytes_);
    other.cap_ = 0;
  }

  static T* allocate(size_t n) { return new T[n]; }

  // Frees what the set holds; a pooled array goes back to `pool` when one is given, else is
  // forgotten (the pool frees it with its slab).
  void release(RunPool* pool = nullptr) {
    if (chunked()) {
      delete chunks();
    } else if (pooled()) {
      if (pool != nullptr) pool->give_back(flat(), pooled_bytes(capacity()));
    } else if (cap_ != 0 && !is_inline()) {
      delete[] flat();
    }
    std::memset(bytes_, 0, sizeof bytes_);
    cap_ = 0;
  }

  // Most sets stay at a few values, where slack would cost more than the copies: the array grows
  // one value at a time up to kExactMax, then by half. The allocator rounds each block up to a
  // 16-byte step (at least 32 bytes) holding an 8-byte header, so the capacity is what fills that
  // block: the same memory as the exact size, and fewer re-allocations while a set grows.
  // A pooled array has no header and no rounding: its capacity is what was wanted.
  T* grow(RunPool* pool = nullptr) {
    const uint32_t old_cap = capacity();
    const uint32_t want = std::min(kFlatMax, old_cap < kExactMax ? old_cap + 1 : old_cap + old_cap / 2);
    const uint32_t size = flat_size();
    T* data;
    uint32_t cap;
    if (kCanPool && pool != nullptr && pooled_bytes(want) <= RunPool::kMaxBlock) {
      data = static_cast<T*>(pool->allocate(pooled_bytes(want)));
      cap = want | kPooledBit;
    } else {
      const size_t block = std::max<size_t>(32, (want * sizeof(T) + 8 + 15) & ~size_t{15});
      cap = std::min<uint32_t>(kFlatMax, static_cast<uint32_t>((block - 8) / sizeof(T)));
      data = allocate(cap);
    }
    // Pooled values are trivially copyable, so copying them into the raw block makes them.
    if (size != 0) std::copy(flat(), flat() + size, data);
    release(pool);
    set_flat(data, size, cap);
    return data;
  }

  // Appends a value larger than every value held (erase_if keeps the order, so no search).
  void append_largest(const T& v) {
    if (chunked()) {
      auto& runs = chunks()->runs;
      if (runs.back().size() >= kChunkMax) runs.emplace_back().reserve(kChunkMax);
      runs.back().push_back(v);
      ++chunks()->size;
      return;
    }
    if constexpr (kCanInline) {
      if (cap_ == 0) {
        set_inline(v);
        return;
      }
    }
    const uint32_t size = flat_size();
    if (size == kFlatMax) {
      to_chunks();
      append_largest(v);
      return;
    }
    if (size == capacity()) grow();
    flat()[size] = v;
    set_flat_size(size + 1);
  }

  // The run whose range holds `v`'s place: the first whose largest value is not below `v`, or the
  // last run when `v` exceeds them all (end() only for a look-up past the last value).
  static typename std::vector<std::vector<T>>::const_iterator run_for(const std::vector<std::vector<T>>& runs,
                                                                       const T& v) {
    return std::lower_bound(runs.begin(), runs.end(), v,
                            [](const std::vector<T>& run, const T& x) { return run.back() < x; });
  }

  void to_chunks(RunPool* pool = nullptr) {
    auto c = std::make_unique<Chunked>();
    const uint32_t size = flat_size();
    c->size = size;
    for (uint32_t i = 0; i < size; i += kChunkMax / 2) {
      std::vector<T>& run = c->runs.emplace_back();
      run.reserve(kChunkMax);
      run.assign(flat() + i, flat() + std::min<uint32_t>(size, i + kChunkMax / 2));
    }
    release(pool);
    set_ptr(c.release());
    cap_ = kChunkedTag;
  }

  bool insert_chunked(const T& v) {
    Chunked& c = *chunks();
    auto found = run_for(c.runs, v);
    size_t r = found == c.runs.end() ? c.runs.size() - 1 : static_cast<size_t>(found - c.runs.begin());
    auto at = std::lower_bound(c.runs[r].begin(), c.runs[r].end(), v);
    if (at != c.runs[r].end() && !(v < *at)) return false;
    if (c.runs[r].size() == kChunkMax) {
      // Split a full run first: its upper half moves to a new run right after it. The new run
      // goes in before the full one is cut, so memory running out leaves the set as it was.
      std::vector<T> upper;
      upper.reserve(kChunkMax);
      upper.assign(c.runs[r].begin() + kChunkMax / 2, c.runs[r].end());
      c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
      c.runs[r].resize(kChunkMax / 2);
      if (c.runs[r].back() < v) ++r;
      at = std::lower_bound(c.runs[r].begin(), c.runs[r].end(), v);
    }
    c.runs[r].insert(at, v);
    ++c.size;
    return true;
  }

  bool erase_chunked(const T& v) {
    Chunked& c = *chunks();
    auto found = run_for(c.runs, v);
    if (found == c.runs.end()) return false;
    const size_t r = static_cast<size_t>(found - c.runs.begin());
    std::vector<T>& run = c.runs[r];
    auto at = std::lower_bound(run.begin(), run.end(), v);
    if (at == run.end() || v < *at) return false;
    run.erase(at);
    --c.size;
    if (run.empty()) c.runs.erase(c.runs.begin() + static_cast<std::ptrdiff_t>(r));
    if (c.size <= kFlatMin) flatten();
    return true;
  }

  // A set that cannot have the memory for its one array stays chunked: an erasure never fails.
  void flatten() noexcept {
    Chunked* c = chunks();
    const auto n = static_cast<uint32_t>(c->size);
    T* data = n != 0 ? new (std::nothrow) T[n] : nullptr;
    if (n != 0 && data == nullptr) return;
    T* out = data;
    for (const auto& run : c->runs) out = std::copy(run.begin(), run.end(), out);
    delete c;
    std::memset(bytes_, 0, sizeof bytes_);
    cap_ = 0;
    if (n != 0) set_flat(data, n, n);
  }

  alignas(8) unsigned char bytes_[12] = {};  // see the layouts above
  uint32_t cap_ = 0;
};

static_assert(sizeof(SortedRunSet<uint64_t>) == 16);

}  // namespace tovik
