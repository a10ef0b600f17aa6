// Cursor pagination: one page of the node or edge listing per call, with a text cursor that names
// the page's last element so that the next call continues right after it.
//
// A cursor is a position in the engine's listing order, not a key range: the page after it starts
// with the element that follows the first listed element equal to it. Cursor texts:
//   node  "n:" id                      for example n:42
//   edge  "e:" src ":" etype ":" dst   for example e:1:3:2 (src, dst unsigned 64-bit; etype 32-bit)
// all numbers in unsigned decimal. A text that does not parse as the method's cursor is no cursor
// at all (the first page). A cursor whose element is no longer listed (deleted since its page was
// read, and folded away since or not) resumes where that element stood in the listing order, so a
// walk that deletes what it reads still reaches everything else; it is never reported complete
// while elements remain after that place.
//
// A call reads the listing from the cursor's position (`list_nodes_after`, `list_edges_after`):
// a search for where the page starts and the page's own elements, whatever the size of the
// database; the counts read a few figures. Where a state cannot be read from a position (a
// snapshot whose node table is out of id order), the page is cut from the whole listing instead
// (`list_nodes`, `list_edges`, and `snapshot()` and `edge_run()` to tell which run of the edge
// listing a deleted edge sat in), with the same rules. Written once against the engine read views.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/read.h"
#include "engine/common/delta.h"
#include "query/values.h"
#include "storage/types.h"
#include "util/error.h"

namespace tovik {

struct NodePageRecord {
  std::vector<NodeId> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};

struct EdgePageRecord {
  std::vector<FullEdgeRecord> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::optional<int64_t> total;
};

// The page size that a requested limit of 0 stands for.
inline constexpr uint64_t kDefaultPageLimit = 100;
inline constexpr std::string_view NODE_CURSOR_PREFIX = "n:";
inline constexpr std::string_view EDGE_CURSOR_PREFIX = "e:";

// An unsigned 64-bit decimal: an optional leading "+", then one or more digits and nothing else,
// at most 18446744073709551615.
std::optional<uint64_t> parse_cursor_number(std::string_view text);
// The node a node cursor names; absent for any text that is not a node cursor.
std::optional<NodeId> parse_node_cursor(std::string_view text);
// The edge an edge cursor names: exactly three numbers after the prefix, the middle one within
// 32 bits; absent for any other text.
std::optional<EdgeTriple> parse_edge_cursor(std::string_view text);
std::string node_cursor(NodeId id);
std::string edge_cursor(const EdgeTriple& e);

// Lexicographic (source, edge type, destination): the order in which the snapshot stores a source's
// edges and in which the delta's added edges are listed.
inline bool edge_listing_less(const EdgeTriple& a, const EdgeTriple& b) {
  if (a.src != b.src) return a.src < b.src;
  if (a.etype != b.etype) return a.etype < b.etype;
  return a.dst < b.dst;
}
inline bool node_listing_less(NodeId a, NodeId b) { return a < b; }

// Where the page after `after` begins when no listed element equals it any more (it was deleted
// since its page was read): where it would stand in the listing, so that a walk that deletes what
// it reads still visits every remaining element once. Absent when the listing is not in the order
// these rely on, so that the position cannot be told.
//
// Nodes: both layouts list nodes by ascending id (created ids are drawn above every id a snapshot
// holds), so the page begins at the first greater id.
template <class T, class Less>
std::optional<size_t> position_in_ascending(const std::vector<T>& listing, const T& after, Less less) {
  if (!std::is_sorted(listing.begin(), listing.end(), less)) return std::nullopt;
  return static_cast<size_t>(std::upper_bound(listing.begin(), listing.end(), after, less) - listing.begin());
}

// Edges: the listing is two runs, each ascending: the snapshot's edges, then those the delta added.
// `run` is the run the missing element belongs to (DeltaSnapshotView::edge_run): the page begins
// at the first greater element of that run; one of neither run goes in the first run when a
// greater element of it is listed, else in the second. Absent when the run it goes in is out of
// order.
template <class T, class Less, class InFirstRun>
std::optional<size_t> position_in_runs(const std::vector<T>& listing, const T& after, Less less,
                                       InFirstRun&& in_first_run, EdgeRun run) {
  const auto begin = listing.begin();
  const size_t boundary = static_cast<size_t>(std::partition_point(begin, listing.end(), in_first_run) - begin);
  auto after_in = [&](size_t lo, size_t hi) -> std::optional<size_t> {
    const auto from = begin + static_cast<std::ptrdiff_t>(lo);
    const auto to = begin + static_cast<std::ptrdiff_t>(hi);
    if (!std::is_sorted(from, to, less)) return std::nullopt;
    return static_cast<size_t>(std::upper_bound(from, to, after, less) - begin);
  };
  if (run != EdgeRun::Added) {
    const std::optional<size_t> at = after_in(0, boundary);
    if (run == EdgeRun::Snapshot) return at;
    // A first run out of order cannot tell what sorts after the element: the second run takes it.
    if (at && *at < boundary) return at;
  }
  return after_in(boundary, listing.size());
}

template <class T>
struct PageSlice {
  std::vector<T> items;
  bool has_more = false;
};

// Up to `limit` elements of `listing` from position `start`, and whether any element follows them.
// `limit` is used as given (the caller has put the default in place of 0).
template <class T>
PageSlice<T> slice_from(const std::vector<T>& listing, size_t start, uint64_t limit) {
  PageSlice<T> page;
  const uint64_t remaining = listing.size() - std::min(start, listing.size());
  page.has_more = remaining > limit;
  const size_t take = static_cast<size_t>(page.has_more ? limit : remaining);
  const auto from = listing.begin() + static_cast<std::ptrdiff_t>(listing.size() - remaining);
  page.items.assign(from, from + static_cast<std::ptrdiff_t>(take));
  return page;
}

// Where the page after the element `after` begins: right after the first listed element equal to
// it, or, when none is listed any more, where `place_missing(listing, after)` puts it.
template <class T, class PlaceMissing>
DbResult<size_t> page_start(const std::vector<T>& listing, const std::optional<T>& after, PlaceMissing&& place_missing,
                            std::string_view cursor) {
  if (!after) return size_t{0};
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] == *after) return i + 1;
  }
  if (std::optional<size_t> at = place_missing(listing, *after)) return *at;
  return db_err(DbError::internal("the cursor " + std::string(cursor) +
                                  " names an element that is no longer listed, and the listing order cannot place it"));
}

inline uint64_t effective_page_limit(uint64_t limit) { return limit > 0 ? limit : kDefaultPageLimit; }

// The page of `listing` after the cursor's element `after` (absent: from the start): up to `limit`
// elements (0: the default). The listing is dropped here, so only the page outlives the call.
template <class T, class PlaceMissing>
DbResult<PageSlice<T>> page_of(std::vector<T> listing, const std::optional<T>& after, PlaceMissing&& place_missing,
                               std::optional<std::string_view> cursor, uint64_t limit) {
  TOVIK_ASSIGN_OR_RETURN(size_t start, page_start(listing, after, place_missing, cursor.value_or("")));
  return slice_from(listing, start, effective_page_limit(limit));
}

// Which road a page takes: read from its position where the state allows it (the rule), or cut
// from the whole listing (the road of the states that do not allow it; tests compare the two).
enum class PageRoad : uint8_t { FromPosition, WholeListing };

// The page after `after` read from its position: `read_after(after, count, out)` appends the
// `count` elements that follow it, fewer at the listing's end; false when the state cannot be
// read so. One element more than the page asks whether any follows it.
template <class T, class ReadAfter>
bool page_from_position(ReadAfter&& read_after, const std::optional<T>& after, uint64_t limit, PageSlice<T>& page) {
  const uint64_t size = effective_page_limit(limit);
  page.items.reserve(static_cast<size_t>(std::min<uint64_t>(size, 1024) + 1));
  if (!read_after(after, size == UINT64_MAX ? size : size + 1, page.items)) {
    page.items.clear();
    return false;
  }
  page.has_more = page.items.size() > size;
  if (page.has_more) page.items.pop_back();
  return true;
}

// One page of the node listing. `cursor` absent or unparsable: the first page. Given an engine
// rather than a view, the page is read through one view of it, so the page and the total come
// from one state.
template <class R>
DbResult<NodePageRecord> nodes_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor,
                                    PageRoad road = PageRoad::FromPosition) {
  if constexpr (requires { r.read(); }) {
    return nodes_page(r.read(), limit, cursor, road);
  } else {
    const std::optional<NodeId> after = cursor ? parse_node_cursor(*cursor) : std::nullopt;
    auto read_after = [&](const std::optional<NodeId>& a, uint64_t count, std::vector<NodeId>& out) {
      return r.list_nodes_after(a, count, out);
    };
    PageSlice<NodeId> slice;
    if (road == PageRoad::WholeListing || !page_from_position(read_after, after, limit, slice)) {
      auto place = [](const std::vector<NodeId>& listing, NodeId gone) {
        return position_in_ascending(listing, gone, node_listing_less);
      };
      TOVIK_ASSIGN_OR_RETURN(slice, page_of(r.list_nodes(), after, place, cursor, limit));
    }
    NodePageRecord page;
    page.items = std::move(slice.items);
    page.has_more = slice.has_more;
    if (page.has_more) page.next_cursor = node_cursor(page.items.back());
    page.total = static_cast<int64_t>(r.count_nodes());
    return page;
  }
}

// One page of the edge listing (no type filter). `cursor` absent or unparsable: the first page.
template <class R>
DbResult<EdgePageRecord> edges_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor,
                                    PageRoad road = PageRoad::FromPosition) {
  if constexpr (requires { r.read(); }) {
    return edges_page(r.read(), limit, cursor, road);
  } else {
    const std::optional<EdgeTriple> after = cursor ? parse_edge_cursor(*cursor) : std::nullopt;
    auto read_after = [&](const std::optional<EdgeTriple>& a, uint64_t count, std::vector<EdgeTriple>& out) {
      return r.list_edges_after(a, count, out);
    };
    PageSlice<EdgeTriple> slice;
    if (road == PageRoad::WholeListing || !page_from_position(read_after, after, limit, slice)) {
      auto in_snapshot = [&](const EdgeTriple& e) { return snap_has_edge(r.snapshot(), e.src, e.etype, e.dst); };
      auto place = [&](const std::vector<EdgeTriple>& listing, const EdgeTriple& gone) {
        return position_in_runs(listing, gone, edge_listing_less, in_snapshot, r.edge_run(gone));
      };
      TOVIK_ASSIGN_OR_RETURN(slice, page_of(r.list_edges(), after, place, cursor, limit));
    }
    EdgePageRecord page;
    page.items.reserve(slice.items.size());
    for (const EdgeTriple& e : slice.items) page.items.push_back(FullEdgeRecord{e.src, e.etype, e.dst});
    page.has_more = slice.has_more;
    if (page.has_more) page.next_cursor = edge_cursor(slice.items.back());
    page.total = static_cast<int64_t>(r.count_edges());
    return page;
  }
}

}  // namespace tovik
