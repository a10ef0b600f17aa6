// AdjacencyIndex: a node's edge ends in one of the change set's adjacency maps, found by array
// index instead of by hash.
//
// A walk over fresh writes looks up every node it reaches in the maps of added and deleted edges.
// A hash look-up there costs a probe of the map's index, a read of the entry, then a read of the
// set's values: three places in memory per node, where a snapshot node's list is one offset away.
// The index keeps, per node id, a copy of the set's 16-byte handle (SortedRunSet::View): one read
// at a place computed from the id, and the values are where the handle points (or in the handle
// itself for a single end). Ids are held in pages of consecutive ids, so a run of nodes costs
// adjacent memory and an id range nothing touched costs nothing.
//
// It is derived data: the change set updates it wherever one of its map entries changes (an end
// goes in or out, an entry goes or comes back in a rollback), so it answers exactly as the map
// does, at O(1) extra per change (amortised). Its memory is capped by the map's own: a page is made
// only while the pages (and their table) stay within what the map's entries and ends take, so a
// change set that touches a few nodes spread over a vast id range does not pay a page each, and
// the pages are made anew when the map shrinks below half of that. An id whose page
// was refused is answered from the map, as is every id when the index holds no page at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/dense_hash_map.h"
#include "util/seeded_hash.h"
#include "util/sorted_run_set.h"

namespace tovik {

template <class End>
class AdjacencyIndex {
 public:
  using Set = SortedRunSet<End>;
  using View = typename Set::View;
  using Map = DenseHashMap<uint64_t, Set, SeededRunHash>;
  static constexpr unsigned kPageBits = 8;
  static constexpr uint64_t kPageIds = uint64_t{1} << kPageBits;
  static constexpr size_t kPageBytes = kPageIds * sizeof(View);

  // The slot of `id` when its page is held, else null (the map answers then). An empty view in a
  // held slot means the map has no entry for the id.
  const View* find(uint64_t id) const {
    const uint64_t p = id >> kPageBits;
    if (p >= pages_.size()) return nullptr;
    const View* page = pages_[p].get();
    return page ? page + (id & (kPageIds - 1)) : nullptr;
  }
  // A hint: starts loading the slot of `id` when its page is held.
  void prefetch(uint64_t id) const {
    const uint64_t p = id >> kPageBits;
    if (p < pages_.size() && pages_[p]) __builtin_prefetch(pages_[p].get() + (id & (kPageIds - 1)));
  }

  // The entry of `id` in `map` is now `set` (null: the map holds none). `ends` is how many ends the
  // map holds. Makes the id's page when there is none and the memory cap allows it.
  void update(uint64_t id, const Set* set, const Map& map, uint64_t ends) {
    const uint64_t p = id >> kPageBits;
    View* page = p < pages_.size() ? pages_[p].get() : nullptr;
    if (!page) {
      if (!set) return;
      page = make_page(p, map, ends);
      if (!page) return;
    }
    page[id & (kPageIds - 1)] = set ? View(*set) : View();
    // Pages stay when their entries go; once they hold twice what the map takes, they are made
    // again for what is left. The map has lost half of what it held since the pages were made,
    // so the rebuild's cost is a share of that work.
    if (!set && page_count_ * kPageBytes > 2 * cap_bytes(map, ends) + kPageBytes) rebuild(map, ends);
  }

  // Every entry of `map` anew, after its sets were replaced or moved wholesale.
  void rebuild(const Map& map, uint64_t ends) {
    clear();
    for (const auto& [id, set] : map) update(id, &set, map, ends);
  }

  void clear() {
    std::vector<std::unique_ptr<View[]>>().swap(pages_);
    page_count_ = 0;
    refused_ = false;
  }

  // Bytes held: the pages and their table.
  size_t bytes_held() const { return page_count_ * kPageBytes + pages_.capacity() * sizeof(pages_[0]); }

 private:
  // What the map's own entries and ends take, which the index may take as much of.
  static size_t cap_bytes(const Map& map, uint64_t ends) {
    return map.size() * sizeof(typename Map::value_type) + ends * sizeof(End);
  }

  View* make_page(uint64_t p, const Map& map, uint64_t ends) {
    const size_t table = std::max<size_t>(pages_.size(), p + 1);
    if ((page_count_ + 1) * kPageBytes + table * sizeof(pages_[0]) > cap_bytes(map, ends)) {
      refused_ = true;
      return nullptr;
    }
    if (p >= pages_.size()) pages_.resize(p + 1);
    pages_[p] = std::make_unique<View[]>(kPageIds);
    ++page_count_;
    View* page = pages_[p].get();
    // While no page was ever refused, every entry of the map lies in a held page, so a new page
    // has none yet; otherwise entries made while this one was refused are looked up.
    if (refused_) {
      const uint64_t first = p << kPageBits;
      for (uint64_t i = 0; i < kPageIds; ++i) {
        if (auto it = map.find(first + i); it != map.end()) page[i] = View(it->second);
      }
    }
    return page;
  }

  std::vector<std::unique_ptr<View[]>> pages_;  // by id >> kPageBits; null when not held
  size_t page_count_ = 0;
  bool refused_ = false;  // some page was refused since the last rebuild or clear
};

}  // namespace tovik
