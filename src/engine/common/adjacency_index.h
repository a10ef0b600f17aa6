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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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
  // map holds. Makes the id's page when there is none and the memory cap allows it; never throws
  // for lack of memory (the page is refused then).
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

  // Every entry of `map` anew, after its sets were replaced or moved wholesale. Allocates nothing
  // it cannot do without (see make_page).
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
    // A page memory cannot be found for is refused like one over the cap: the index is derived
    // data, and the map answers for what it does not hold.
    try {
      if (p >= pages_.size()) pages_.resize(p + 1);
      pages_[p] = std::make_unique<View[]>(kPageIds);
    } catch (const std::bad_alloc&) {
      refused_ = true;
      return nullptr;
    }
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

namespace tovik {

// A compact copy of one adjacency map's ends, by node id: the far ends' ids and edge types in two
// arrays, each node's run found by an offset, as a snapshot lays out its edge lists. A walk over a
// log of millions of edges reaches most of it; there what a node costs is the memory it touches,
// and this holds 8 bytes an end and 4 an id where the sets take 12 an end in arrays of their own
// and the index 16 an id.
//
// It is a copy as of when it was made: a node whose entry changed since is marked touched (by
// the change set's writer, under its exclusive lock), and its ends are read from the map's set
// instead. The copy is made again once the touched nodes are an eighth of the map's entries, so
// a commit of k edges costs O(k) amortised, never a pass over the whole log.
struct CompactAdjacency {
  std::vector<uint32_t> offsets;  // by id: the node's run is [offsets[id], offsets[id + 1])
  std::vector<uint32_t> nodes;    // far ends' ids, each run in its set's order
  std::vector<uint32_t> etypes;
  std::vector<uint64_t> touched;  // a bit by id
  uint64_t touched_count = 0;
  uint64_t entries = 0;           // the map's entries when the copy was made

  uint64_t limit() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  // Whether the copy answers for `id`: covered and not touched since.
  bool answers(uint64_t id) const { return id < limit() && !(touched[id >> 6] >> (id & 63) & 1); }
  void touch(uint64_t id) {
    if (id >= limit()) return;
    uint64_t& word = touched[id >> 6];
    const uint64_t bit = uint64_t{1} << (id & 63);
    if (!(word & bit)) {
      word |= bit;
      ++touched_count;
    }
  }
  bool stale() const { return touched_count > entries / 8 + 256; }

  // The copy of `map`, or null when the map is too small to need one, or its ids do not fit 32
  // bits, or are spread so far that the offsets would take more than the map's entries do.
  template <class Map>
  static std::shared_ptr<CompactAdjacency> make(const Map& map) {
    static constexpr size_t kMinEntries = 1024;
    if (map.size() < kMinEntries) return nullptr;
    uint64_t max_id = 0;
    uint64_t ends = 0;
    for (const auto& [id, set] : map) {
      max_id = std::max<uint64_t>(max_id, id);
      ends += set.size();
    }
    if (max_id >= UINT32_MAX || max_id > 4 * map.size() + 1024 || ends >= UINT32_MAX) return nullptr;
    auto c = std::make_shared<CompactAdjacency>();
    c->offsets.assign(max_id + 2, 0);
    for (const auto& [id, set] : map) c->offsets[id + 1] = static_cast<uint32_t>(set.size());
    for (uint64_t i = 1; i < c->offsets.size(); ++i) c->offsets[i] += c->offsets[i - 1];
    c->nodes.resize(ends);
    c->etypes.resize(ends);
    for (const auto& [id, set] : map) {
      uint32_t at = c->offsets[id];
      for (const auto& e : set) {
        const uint64_t node = e.node;
        if (node >= UINT32_MAX) return nullptr;
        c->nodes[at] = static_cast<uint32_t>(node);
        c->etypes[at] = e.etype;
        ++at;
      }
    }
    c->touched.assign((max_id + 1 + 63) / 64, 0);
    c->entries = map.size();
    return c;
  }
};

}  // namespace tovik
