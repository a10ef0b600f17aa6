// Cursor pagination: one page of the node or edge listing per call, with a text cursor that names
// the page's last element so that the next call continues right after it.
//
// A cursor is a position in the engine's listing order, not a key range: the page after it starts
// with the element that follows the first listed element equal to it. Cursor texts:
//   node  "n:" id                      for example n:42
//   edge  "e:" src ":" etype ":" dst   for example e:1:3:2 (src, dst unsigned 64-bit; etype 32-bit)
// all numbers in unsigned decimal. A text that does not parse as the method's cursor is no cursor
// at all (the first page); a cursor whose element is no longer listed gives an empty page with
// `has_more` false, so a walk over a changing database ends there.
//
// Every call lists the whole database and counts it; only the page's own elements are kept.
// Written once against the engine read interface of batches.h (`list_nodes`, `list_edges`,
// `count_nodes`, `count_edges`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/delta.h"
#include "core/records.h"
#include "core/types.h"

namespace tovik {

// The page size that a requested limit of 0 stands for.
inline constexpr uint64_t kDefaultPageLimit = 100;
inline constexpr std::string_view kNodeCursorPrefix = "n:";
inline constexpr std::string_view kEdgeCursorPrefix = "e:";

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

template <class T>
struct PageSlice {
  std::vector<T> items;
  bool has_more = false;
};

// Up to `limit` elements of `listing` after the first element equal to `after` (absent: from the
// start), and whether any element follows them. When no element equals `after` the slice is empty.
// `limit` is used as given (the caller has put the default in place of 0).
template <class T>
PageSlice<T> slice_after(const std::vector<T>& listing, const std::optional<T>& after, uint64_t limit) {
  PageSlice<T> page;
  size_t start = 0;
  if (after) {
    while (start < listing.size() && !(listing[start] == *after)) ++start;
    if (start == listing.size()) return page;  // the named element is gone: the walk ends
    ++start;
  }
  const uint64_t remaining = listing.size() - start;
  page.has_more = remaining > limit;
  const size_t take = static_cast<size_t>(page.has_more ? limit : remaining);
  page.items.assign(listing.begin() + static_cast<std::ptrdiff_t>(start),
                    listing.begin() + static_cast<std::ptrdiff_t>(start + take));
  return page;
}

inline uint64_t effective_page_limit(uint64_t limit) { return limit > 0 ? limit : kDefaultPageLimit; }

// One page of the node listing. `cursor` absent or unparsable: the first page.
template <class R>
NodePageRecord nodes_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor) {
  std::optional<NodeId> after;
  if (cursor) after = parse_node_cursor(*cursor);
  PageSlice<NodeId> slice = slice_after(r.list_nodes(), after, effective_page_limit(limit));
  NodePageRecord page;
  page.items = std::move(slice.items);
  page.has_more = slice.has_more;
  if (page.has_more) page.next_cursor = node_cursor(page.items.back());
  page.total = static_cast<int64_t>(r.count_nodes());
  return page;
}

// One page of the edge listing (no type filter). `cursor` absent or unparsable: the first page.
template <class R>
EdgePageRecord edges_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor) {
  std::optional<EdgeTriple> after;
  if (cursor) after = parse_edge_cursor(*cursor);
  PageSlice<EdgeTriple> slice = slice_after(r.list_edges(), after, effective_page_limit(limit));
  EdgePageRecord page;
  page.items.reserve(slice.items.size());
  for (const EdgeTriple& e : slice.items) page.items.push_back(FullEdgeRecord{e.src, e.etype, e.dst});
  page.has_more = slice.has_more;
  if (page.has_more) page.next_cursor = edge_cursor(slice.items.back());
  page.total = static_cast<int64_t>(r.count_edges());
  return page;
}

}  // namespace tovik
