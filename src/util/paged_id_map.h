// PagedIdMap: a map from node ids to values for ids that come in runs, kept in pages of
// consecutive ids.
//
// The change set records every node it creates, and the engines hand ids out in sequence: a bulk
// load creates a long run of consecutive ids. A hash map stores each id beside its value and an
// index slot for it (at most half full), and its entry array grows by doubling; here a page holds
// the values of 256 consecutive ids in id order, one bit per id says which are present, and an id
// costs only its value. A look-up finds the page through a small hash index over page numbers
// (one entry per 256 ids, so it stays in cache) and reads the value in place. A page that loses
// its last value goes back to the allocator, so a change set whose created nodes are deleted or
// rolled back does not keep their pages.
//
// Ids far apart each cost a page of their own: the map is for ids handed out in sequence, not for
// ids a caller chooses. Pages are kept small (a few KiB) so that ids scattered anyway, such as
// those a damaged or crafted log names, cost a bounded multiple of what they would in a hash map,
// while the page index still adds well under a byte per id of a run. `V` must be default constructible and its default must own no memory (the
// absent ids of a page hold it).
//
// Differences from std::unordered_map that callers must respect:
//   - values never move on insertion or erasure of other ids: a reference stays valid until its
//     own id is erased, or the map is cleared, assigned or destroyed; iterators die with any
//     insertion or erasure, as their page may be freed;
//   - iteration visits the pages in the order they were first made (erasures disturb it) and each
//     page in ascending id order: for ids created in sequence, ascending id order, but no
//     contract; next_at_or_after walks the ids in ascending order;
//   - an iterator's `*it` is a pair of the id and a reference to the value, made on the fly;
//   - `take` stands in for `extract`.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/dense_hash_map.h"
#include "util/seeded_hash.h"

namespace tovik {

template <class V>
class PagedIdMap {
 public:
  static constexpr unsigned kPageBits = 8;
  static constexpr uint64_t kPageIds = uint64_t{1} << kPageBits;

 private:
  struct Page {
    uint64_t present[kPageIds / 64] = {};
    uint32_t count = 0;
    V values[kPageIds] = {};
  };
  using PageIndex = DenseHashMap<uint64_t, std::unique_ptr<Page>, SeededHash>;

  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const PagedIdMap, PagedIdMap>;
    using Value = std::conditional_t<Const, const V, V>;

   public:
    struct Ref {
      uint64_t first;
      Value& second;
    };
    // What `it->` reaches: the pair made on the fly.
    struct Arrow {
      Ref ref;
      const Ref* operator->() const { return &ref; }
    };

    using iterator_category = std::input_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Ref;

    Iter() = default;
    Iter(Map* map, size_t page, uint64_t slot) : map_(map), page_(page), slot_(slot) {}
    operator Iter<true>() const { return Iter<true>(map_, page_, slot_); }  // NOLINT: as containers convert

    Ref operator*() const {
      const auto& entry = *(map_->pages_.begin() + static_cast<std::ptrdiff_t>(page_));
      return Ref{(entry.first << kPageBits) | slot_, entry.second->values[slot_]};
    }
    Arrow operator->() const { return Arrow{**this}; }
    Iter& operator++() {
      std::tie(page_, slot_) = map_->next_present(page_, slot_ + 1);
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.page_ == b.page_ && a.slot_ == b.slot_; }

   private:
    friend class PagedIdMap;
    Map* map_ = nullptr;
    size_t page_ = 0;
    uint64_t slot_ = 0;
  };

 public:
  using key_type = uint64_t;
  using mapped_type = V;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  PagedIdMap() = default;
  PagedIdMap(const PagedIdMap& other) { copy_from(other); }
  PagedIdMap(PagedIdMap&& other) noexcept
      : pages_(std::exchange(other.pages_, PageIndex{})),
        size_(std::exchange(other.size_, 0)),
        direct_(std::exchange(other.direct_, {})),
        direct_base_(other.direct_base_),
        top_page_(std::exchange(other.top_page_, 0)) {
    other.last_ = nullptr;
  }
  PagedIdMap& operator=(const PagedIdMap& other) {
    if (this != &other) {
      PagedIdMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  PagedIdMap& operator=(PagedIdMap&& other) noexcept {
    if (this != &other) {
      pages_ = std::exchange(other.pages_, PageIndex{});
      size_ = std::exchange(other.size_, 0);
      direct_ = std::exchange(other.direct_, {});
      direct_base_ = other.direct_base_;
      top_page_ = std::exchange(other.top_page_, 0);
      last_ = nullptr;
      other.last_ = nullptr;
    }
    return *this;
  }

  iterator begin() {
    auto [page, slot] = next_present(0, 0);
    return iterator(this, page, slot);
  }
  iterator end() { return iterator(this, pages_.size(), 0); }
  const_iterator begin() const {
    auto [page, slot] = next_present(0, 0);
    return const_iterator(this, page, slot);
  }
  const_iterator end() const { return const_iterator(this, pages_.size(), 0); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(uint64_t id) {
    auto [page, slot] = locate(id);
    return page == kNone ? end() : iterator(this, page, slot);
  }
  const_iterator find(uint64_t id) const {
    auto [page, slot] = locate(id);
    return page == kNone ? end() : const_iterator(this, page, slot);
  }
  size_t count(uint64_t id) const { return get(id) ? 1 : 0; }
  bool contains(uint64_t id) const { return count(id) != 0; }

  // The value slot of `id` when its page exists, present or not (an absent id's slot holds V{}),
  // else null: one memory read fewer than find, for callers to whom V{} means "none" anyway.
  const V* peek(uint64_t id) const {
    if (size_ == 0) return nullptr;
    const Page* page = page_of(id >> kPageBits);
    return page ? &page->values[id & (kPageIds - 1)] : nullptr;
  }

  // The value of `id`, or null when absent: find without the page's position in the hash, which
  // only an iterator needs. Inline always: a change set's write looks up its node first.
  [[gnu::always_inline]] const V* get(uint64_t id) const {
    if (size_ == 0) return nullptr;
    const uint64_t slot = id & (kPageIds - 1);
    const Page* page = page_of(id >> kPageBits);
    return page && has(*page, slot) ? &page->values[slot] : nullptr;
  }
  V* get(uint64_t id) { return const_cast<V*>(std::as_const(*this).get(id)); }

  // Inserts (id, V(args...)) unless the id is present; the iterator names the id's entry.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(uint64_t id, Args&&... args) {
    Page& page = page_for_write(id >> kPageBits);
    const uint64_t slot = id & (kPageIds - 1);
    const bool inserted = !has(page, slot);
    if (inserted) {
      if constexpr (sizeof...(Args) != 0) page.values[slot] = V(std::forward<Args>(args)...);
      page.present[slot / 64] |= uint64_t{1} << (slot % 64);
      ++page.count;
      ++size_;
    }
    return {iterator(this, last_pos_, slot), inserted};
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(uint64_t id, M&& value) {
    auto r = try_emplace(id);
    (*r.first).second = std::forward<M>(value);
    return r;
  }

  size_t erase(uint64_t id) {
    auto it = find(id);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void erase(const_iterator pos) { (void)take_at(pos.page_, pos.slot_); }

  // Removes the id's entry and hands its value over; nothing when absent.
  std::optional<V> take(uint64_t id) {
    auto [page, slot] = locate(id);
    if (page == kNone) return std::nullopt;
    return take_at(page, slot);
  }

  // The smallest present id in [from, to]; none when there is none. Ids handed out in sequence
  // fill pages numbered in sequence, so the pages from `from`'s upwards are looked at in turn,
  // each found by its number: a walk upwards over such ids costs a bit scan per id. A gap of
  // absent pages is crossed page by page only while that costs less than one pass over every page
  // held; past that (ids far apart, such as a crafted log names) one pass finds the next page.
  std::optional<uint64_t> next_at_or_after(uint64_t from, uint64_t to = UINT64_MAX) const {
    if (size_ == 0 || from > to) return std::nullopt;
    uint64_t no = from >> kPageBits;
    const uint64_t last = std::min(to >> kPageBits, top_page_);
    if (no > last) return std::nullopt;
    uint64_t slot = from & (kPageIds - 1);
    uint64_t found = 0;
    for (size_t budget = pages_.size() + 16;; slot = 0) {
      if (const Page* p = page_of(no)) {
        if (std::optional<uint64_t> s = first_present(*p, slot)) {
          found = (no << kPageBits) | *s;
          break;
        }
      }
      if (no == last) return std::nullopt;
      ++no;
      if (--budget == 0) {
        const Page* best = nullptr;
        uint64_t best_no = 0;
        for (const auto& [n, page] : pages_) {
          if (n >= no && n <= last && (!best || n < best_no)) {
            best = page.get();
            best_no = n;
          }
        }
        if (!best) return std::nullopt;
        found = (best_no << kPageBits) | *first_present(*best, 0);  // a page held holds an id
        break;
      }
    }
    if (found > to) return std::nullopt;
    return found;
  }

  // A hint, changing nothing: starts loading the page-index slot of `id`'s page.
  void prefetch(uint64_t id) const { pages_.prefetch(id >> kPageBits); }

  // Drops every entry and gives the pages back.
  void clear() {
    pages_.clear();
    size_ = 0;
    last_ = nullptr;
    direct_.clear();
    top_page_ = 0;
  }

  // Room in the page index for `n` ids in runs; the pages themselves are made as ids arrive.
  void reserve(size_t n) { pages_.reserve(n / kPageIds + 2); }
  // Ids the page index holds room for, in full pages.
  size_t capacity() const { return pages_.capacity() * kPageIds; }
  // At most what `more` new ids handed out in sequence allocate: their pages, and the room the
  // page index and the list by number grow to.
  size_t growth_bytes(size_t more) const {
    if (more == 0) return 0;
    const size_t pages = more / kPageIds + 2;
    return pages * sizeof(Page) + pages_.growth_bytes(pages) + 2 * (direct_.size() + pages) * sizeof(Page*);
  }

  friend bool operator==(const PagedIdMap& a, const PagedIdMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, v] : a) {
      auto it = b.find(id);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  static bool has(const Page& page, uint64_t slot) { return (page.present[slot / 64] >> (slot % 64)) & 1; }

  size_t position_of(uint64_t page_no) const {
    auto it = pages_.find(page_no);
    return it == pages_.end() ? kNone : static_cast<size_t>(it - pages_.begin());
  }

  std::pair<size_t, uint64_t> locate(uint64_t id) const {
    if (size_ == 0) return {kNone, 0};
    const uint64_t slot = id & (kPageIds - 1);
    const Page* p = page_of(id >> kPageBits);
    if (!p || !has(*p, slot)) return {kNone, 0};
    return {position_of(id >> kPageBits), slot};
  }

  // Writes come in runs of ids: the page of the last one written is the next one's most often.
  // Sets `last_pos_` to the page's position in `pages_`.
  // A new page, and its place in the list by number, are made before it enters the index:
  // memory running out leaves the map as it was (an indexed page always holds an id).
  Page& page_for_write(uint64_t page_no) {
    if (last_ && last_no_ == page_no) return *last_;
    auto it = pages_.find(page_no);
    if (it == pages_.end()) {
      auto page = std::make_unique<Page>();
      Page* made = page.get();
      direct_room(page_no, pages_.size() + 1);
      it = pages_.try_emplace(page_no, std::move(page)).first;
      enter_direct(page_no, made);
      top_page_ = std::max(top_page_, page_no);
    }
    last_ = it->second.get();
    last_no_ = page_no;
    last_pos_ = static_cast<size_t>(it - pages_.begin());
    return *last_;
  }

  V take_at(size_t page_pos, uint64_t slot) {
    auto it = pages_.begin() + static_cast<std::ptrdiff_t>(page_pos);
    Page& page = *it->second;
    V out = std::exchange(page.values[slot], V{});
    page.present[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    --size_;
    if (--page.count == 0) {
      last_ = nullptr;  // erasing a page moves another into its position
      if (it->first - direct_base_ < direct_.size()) direct_[it->first - direct_base_] = nullptr;
      pages_.erase(it);
    }
    return out;
  }

  // The first present slot of `p` at or after `slot`.
  static std::optional<uint64_t> first_present(const Page& p, uint64_t slot) {
    for (uint64_t word = slot / 64; word < kPageIds / 64; ++word) {
      uint64_t bits = p.present[word];
      if (word == slot / 64) bits &= ~uint64_t{0} << (slot % 64);
      if (bits != 0) return word * 64 + static_cast<uint64_t>(std::countr_zero(bits));
    }
    return std::nullopt;
  }

  // The first present id at or after `slot` of page `page`, else of the pages after it; (size, 0)
  // past the last.
  std::pair<size_t, uint64_t> next_present(size_t page, uint64_t slot) const {
    for (; page < pages_.size(); ++page, slot = 0) {
      const Page& p = *(pages_.begin() + static_cast<std::ptrdiff_t>(page))->second;
      if (std::optional<uint64_t> s = first_present(p, slot)) return {page, *s};
    }
    return {pages_.size(), 0};
  }
  void copy_from(const PagedIdMap& other) {
    pages_.reserve(other.pages_.size());
    for (const auto& [no, page] : other.pages_) {
      enter_direct(no, pages_.try_emplace(no, std::make_unique<Page>(*page)).first->second.get());
    }
    size_ = other.size_;
    top_page_ = other.top_page_;
  }

  // The page `page_no`, or null.
  const Page* page_of(uint64_t page_no) const {
    const uint64_t off = page_no - direct_base_;
    if (off < direct_.size() && direct_[off]) return direct_[off];
    auto it = pages_.find(page_no);
    return it == pages_.end() ? nullptr : it->second.get();
  }

  // Pages in a window of consecutive page numbers are also listed by number, so a read finds its
  // page without hashing. The window covers the first page made and grows upwards at most to
  // twice the pages held: pages far outside it (ids a caller chose) are found by hash alone.
  void enter_direct(uint64_t page_no, Page* page) {
    direct_room(page_no, pages_.size());
    const uint64_t off = page_no - direct_base_;
    if (off < direct_.size()) direct_[off] = page;
  }
  // Grows the list to cover `page_no` when the window of a map of `pages` pages takes it in.
  void direct_room(uint64_t page_no, size_t pages) {
    if (direct_.empty()) direct_base_ = page_no;
    const uint64_t off = page_no - direct_base_;
    if (off >= direct_.size() && off <= 2 * pages + 16) direct_.resize(static_cast<size_t>(off) + 1, nullptr);
  }

  PageIndex pages_;
  size_t size_ = 0;
  // Pages by number from `direct_base_` (null: not made, or found by hash only); owned by `pages_`.
  std::vector<Page*> direct_;
  uint64_t direct_base_ = 0;
  // No page above this number has been made since the map was last emptied (pages freed since
  // leave it where it is): next_at_or_after looks no higher.
  uint64_t top_page_ = 0;
  // The page the last write went to (owned by `pages_`), its number and its position in `pages_`;
  // reset whenever a page is freed.
  Page* last_ = nullptr;
  uint64_t last_no_ = 0;
  size_t last_pos_ = 0;
};

}  // namespace tovik
