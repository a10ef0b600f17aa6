// The edge listing read from a position, the same in both engines (their node listings differ and
// live beside each engine's list_nodes). A page of n elements costs a search for its first element
// and about n steps, whatever the size of the database; the whole listings walk everything.
#include <algorithm>
#include <vector>

#include "engine/common/read.h"

namespace tovik {
namespace {

// The entries of a node-keyed map in ascending key order from `from`, no key being above `last`.
// The map keeps no order, but node ids are handed out in sequence, so the keys at and above a
// point are mostly found by asking for each id in turn. Asking stops once it has cost as much as
// one pass over the map's entries; then one pass collects the `want` smallest keys left, in order
// (and, should the caller want more than that, a later call makes another pass). So `want` keys
// cost at most about twice the cheaper of the two, however the keys are spread.
template <class Map>
class AscendingEntries {
 public:
  using Entry = typename Map::value_type;

  AscendingEntries(const Map& map, NodeId from, NodeId last, uint64_t want)
      : map_(map), at_(from), last_(last), want_(std::max<uint64_t>(want, 1)), questions_(map.size() + 64) {}

  // The next entry; null past the last.
  const Entry* next() {
    while (!done_) {
      if (at_ > last_) break;
      if (pos_ < gathered_.size()) return step_past(gathered_[pos_++]);
      if (questions_ == 0) {
        gather();
        continue;
      }
      --questions_;
      // The ids asked next are known: their index slots load well ahead, their entries nearer,
      // so the look-ups do not wait on memory one after another.
      map_.prefetch(at_ + kSlotsAhead);
      map_.prefetch_entry(at_ + kEntriesAhead);
      if (auto it = map_.find(at_); it != map_.end()) return step_past(&*it);
      step_past_id(at_);
    }
    return nullptr;
  }

 private:
  const Entry* step_past(const Entry* e) {
    step_past_id(e->first);
    return e;
  }
  void step_past_id(NodeId id) {
    if (id == UINT64_MAX) {
      done_ = true;
    } else {
      at_ = id + 1;
    }
  }
  void gather() {
    gathered_.clear();
    pos_ = 0;
    for (const Entry& e : map_) {
      if (e.first >= at_) gathered_.push_back(&e);
    }
    if (gathered_.empty()) {
      done_ = true;
      return;
    }
    auto by_key = [](const Entry* a, const Entry* b) { return a->first < b->first; };
    if (gathered_.size() > want_) {
      const auto keep = gathered_.begin() + static_cast<std::ptrdiff_t>(want_);
      std::nth_element(gathered_.begin(), keep, gathered_.end(), by_key);
      gathered_.erase(keep, gathered_.end());
    }
    std::sort(gathered_.begin(), gathered_.end(), by_key);
  }

  static constexpr NodeId kSlotsAhead = 64;
  static constexpr NodeId kEntriesAhead = 16;

  const Map& map_;
  NodeId at_;  // the lowest key not yet handed out
  NodeId last_;
  uint64_t want_;
  uint64_t questions_;
  bool done_ = false;
  std::vector<const Entry*> gathered_;
  size_t pos_ = 0;
};

}  // namespace

bool DeltaSnapshotView::list_edges_after(const std::optional<EdgeTriple>& after, uint64_t count,
                                         std::vector<EdgeTriple>& out) const {
  if (!listings_seekable()) return false;
  if (out.size() >= count) return true;
  const DeltaState& d = *delta_;
  const uint32_t n = snapshot_slots();
  // An edge the snapshot holds belongs to the snapshot's run, listed or not, and one written since
  // the fold to the added run, which holds no edge the snapshot holds (adding one cancels its
  // deletion instead). Any other edge goes where it sorts: in the snapshot's run when a listed edge
  // of it follows, else in the added run.
  const EdgeRun run = after ? edge_run(*after) : EdgeRun::Snapshot;
  const size_t had = out.size();
  if (run != EdgeRun::Added && n > 0) {
    uint32_t slot = 0;
    uint64_t first = out_csr_.range(0).begin;
    if (after) {
      slot = static_cast<uint32_t>(slots_below(after->src));
      if (slot < n) {
        const CsrEdges r = out_csr_.range(slot);
        first = r.begin;
        if (node_of_slot(slot) == after->src) {
          // The range ascends by (type, neighbour slot), so by (type, neighbour id); a neighbour
          // outside the node table, never listed, sorts last among its type.
          auto below = [&](uint64_t j) {
            const ETypeId t = r.etype_at(j);
            if (t != after->etype) return t < after->etype;
            const uint32_t s = r.other_at(j);
            return s < n && node_of_slot(s) < after->dst;
          };
          uint64_t lo = r.begin, hi = r.end;
          while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (below(mid)) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
          }
          first = lo;
        }
      }
    }
    // The first listed edge from there on is `after` itself when it is listed: skip that one.
    bool at_after = after.has_value();
    const bool any_deleted = !d.out_del().empty();
    for (; slot < n; ++slot) {
      const CsrEdges r = out_csr_.range(slot);
      const uint64_t begin = std::exchange(first, 0);
      const NodeId src = node_of_slot(slot);
      for (uint64_t j = std::max(begin, r.begin); j < r.end; ++j) {
        const uint32_t s = r.other_at(j);
        if (s >= n) continue;
        const EdgeTriple e{src, r.etype_at(j), node_of_slot(s)};
        if (any_deleted && d.is_edge_deleted(e.src, e.etype, e.dst)) continue;
        if (std::exchange(at_after, false) && e == *after) continue;
        out.push_back(e);
        if (out.size() >= count) return true;
      }
    }
  }

  // The added run. After an added edge (listed or not), the source's entries above it, then the
  // sources above it; else every source from the lowest.
  const AdjacencyMap& added = d.out_add();
  if (added.empty()) return true;
  const bool within = after && (run == EdgeRun::Added || (run == EdgeRun::ByOrder && out.size() == had));
  AscendingEntries<AdjacencyMap> sources(added, within ? after->src : 0, d.added_source_bound(), count - out.size());
  while (const auto* entry = sources.next()) {
    const EdgeEndSet& set = entry->second;
    auto it = set.begin();
    if (within && entry->first == after->src) {
      const EdgeEnd end{after->etype, after->dst};
      it = set.lower_bound(end);
      if (it != set.end() && *it == end) ++it;
    }
    for (; it != set.end(); ++it) {
      out.push_back(EdgeTriple{entry->first, it->etype, it->node});
      if (out.size() >= count) return true;
    }
  }
  return true;
}

}  // namespace tovik
