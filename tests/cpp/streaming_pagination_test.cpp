// Cursor pagination: the cursor texts (parsing and writing), the slice after a position, page
// walks over both engines, including cursors whose element was deleted meanwhile, and pages read
// from their cursor's position against pages cut from the whole listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "engine_fixture.h"
#include "query/pagination.h"
#include "snapshot_test_util.h"

namespace tovik::testing {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(CursorText, NodeCursorParsing) {
  struct Case {
    const char* text;
    std::optional<NodeId> id;
  };
  const Case cases[] = {
      {"n:5", 5},
      {"n:+5", 5},
      {"n:0", 0},
      {"n:007", 7},
      {"n:18446744073709551615", kMaxU64},
      {"n:18446744073709551616", std::nullopt},  // one above 2^64 - 1
      {"n:99999999999999999999999", std::nullopt},
      {"n:-5", std::nullopt},
      {"n:+", std::nullopt},
      {"n:++5", std::nullopt},
      {"n:+-5", std::nullopt},
      {"n:abc", std::nullopt},
      {"n:5a", std::nullopt},
      {"n: 5", std::nullopt},
      {"n:5 ", std::nullopt},
      {"n:", std::nullopt},
      {"n", std::nullopt},
      {"", std::nullopt},
      {"x:5", std::nullopt},
      {"N:5", std::nullopt},
      {"e:5", std::nullopt},
      {"n:1:2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_node_cursor(c.text), c.id) << c.text;
}

TEST(CursorText, EdgeCursorParsing) {
  struct Case {
    const char* text;
    std::optional<EdgeTriple> edge;
  };
  const Case cases[] = {
      {"e:1:3:2", EdgeTriple{1, 3, 2}},
      {"e:+1:+3:+2", EdgeTriple{1, 3, 2}},
      {"e:18446744073709551615:4294967295:18446744073709551615", EdgeTriple{kMaxU64, 4294967295u, kMaxU64}},
      {"e:1:4294967296:3", std::nullopt},  // edge type above 32 bits
      {"e:18446744073709551616:1:1", std::nullopt},
      {"e:1:2", std::nullopt},
      {"e:1:2:3:4", std::nullopt},
      {"e:1:2:3:", std::nullopt},
      {"e::2:3", std::nullopt},
      {"e:1::3", std::nullopt},
      {"e:a:2:3", std::nullopt},
      {"e:1:-2:3", std::nullopt},
      {"e:", std::nullopt},
      {"n:1:2:3", std::nullopt},
      {"E:1:2:3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_edge_cursor(c.text), c.edge) << c.text;
}

TEST(CursorText, WrittenCursorsParseBack) {
  EXPECT_EQ(node_cursor(42), "n:42");
  EXPECT_EQ(node_cursor(kMaxU64), "n:18446744073709551615");  // unsigned, never negative
  EXPECT_EQ(edge_cursor(EdgeTriple{7, 3, 12}), "e:7:3:12");
  for (NodeId id : {NodeId{0}, NodeId{1}, NodeId{1} << 63, kMaxU64}) EXPECT_EQ(parse_node_cursor(node_cursor(id)), id);
  const EdgeTriple e{kMaxU64, 4294967295u, 0};
  EXPECT_EQ(parse_edge_cursor(edge_cursor(e)), e);
}

TEST(SliceFrom, PositionsAndLimits) {
  const std::vector<int> listing = {5, 3, 9, 1, 7};
  struct Case {
    size_t start;
    uint64_t limit;
    std::vector<int> items;
    bool has_more;
  };
  const Case cases[] = {
      {0, 2, {5, 3}, true},
      {0, 5, {5, 3, 9, 1, 7}, false},  // exactly all: no empty follow-up page needed
      {0, 6, {5, 3, 9, 1, 7}, false},
      {0, kMaxU64, {5, 3, 9, 1, 7}, false},
      {2, 2, {9, 1}, true},
      {4, 2, {7}, false},
      {5, 2, {}, false},  // after the last element
      {9, 2, {}, false},
  };
  for (const Case& c : cases) {
    auto page = slice_from(listing, c.start, c.limit);
    EXPECT_EQ(page.items, c.items) << c.start << "/" << c.limit;
    EXPECT_EQ(page.has_more, c.has_more) << c.start << "/" << c.limit;
  }
  EXPECT_TRUE(slice_from(std::vector<int>{}, 0, 3).items.empty());
}

// A cursor whose element is no longer listed resumes where the element would stand: in an
// ascending listing (nodes) at the first greater element; in a listing of two ascending runs
// (edges: the snapshot's, then the delta's) at the first greater element of the run the element
// belongs to, and one of neither run (folded away, or never there) in the first run when a greater
// element of it is listed, else in the second. A listing out of that order cannot place it.
TEST(PositionAfterMissing, AscendingListing) {
  struct Case {
    std::vector<int> listing;
    int gone;
    std::optional<size_t> at;
  };
  const Case cases[] = {
      {{1, 3, 5, 7}, 4, 2},
      {{1, 3, 5, 7}, 0, 0},
      {{1, 3, 5, 7}, 9, 4},
      {{}, 9, 0},
      {{1, 3, 2}, 2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(position_in_ascending(c.listing, c.gone, std::less<int>()), c.at) << c.gone;
}

TEST(PositionAfterMissing, TwoRuns) {
  // Members of the first run are the even numbers here.
  auto even = [](int v) { return v % 2 == 0; };
  constexpr EdgeRun kFirst = EdgeRun::Snapshot, kSecond = EdgeRun::Added, kEither = EdgeRun::ByOrder;
  struct Case {
    std::vector<int> listing;
    int gone;
    EdgeRun run;
    std::optional<size_t> at;
  };
  const Case cases[] = {
      {{2, 4, 8, 1, 3, 5}, 6, kFirst, 2},    // between 4 and 8 of the first run
      {{2, 4, 8, 1, 3, 5}, 10, kFirst, 3},   // after the first run: the second run next
      {{2, 4, 8, 1, 3, 5}, 0, kFirst, 0},
      {{2, 4, 8, 1, 3, 5}, 7, kSecond, 6},   // after the last element
      {{2, 4, 8, 1, 3, 5}, -1, kSecond, 3},  // before the whole second run
      {{2, 4, 8, 1, 3, 5}, 2, kSecond, 4},   // the second run by its own order, whatever the first holds
      {{1, 3, 5}, 2, kFirst, 0},             // the first run wholly deleted: the second run from its start
      {{1, 5}, 3, kSecond, 1},
      {{2, 4}, 3, kSecond, 2},               // the second run wholly deleted
      {{8, 2, 1, 3}, 6, kFirst, std::nullopt},  // a run out of order
      // Of neither run: the first run when a greater element of it is listed, else the second.
      {{2, 4, 8, 1, 3, 5}, 5, kEither, 2},
      {{2, 4, 8, 1, 3, 5}, -1, kEither, 0},
      {{2, 4, 8, 1, 3, 5}, 8, kEither, 6},
      {{2, 4, 8, 1, 3, 5}, 9, kEither, 6},
      {{2, 4, 8, 1, 3, 5}, 4, kEither, 2},
      {{2, 4, 8, 3}, 9, kEither, 4},
      {{2, 4, 8, 3}, 2, kEither, 1},
      {{1, 3, 5}, 2, kEither, 1},            // no first run: the second
      {{2, 4}, 3, kEither, 1},
      {{}, 3, kEither, 0},
      {{8, 2, 1, 3}, 0, kEither, 2},         // a first run out of order: the second run takes it
      {{2, 4, 3, 1}, 5, kEither, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(position_in_runs(c.listing, c.gone, std::less<int>(), even, c.run), c.at) << c.gone;
  }
  // Edges order by (source, type, destination).
  EXPECT_TRUE(edge_listing_less(EdgeTriple{1, 9, 9}, EdgeTriple{2, 0, 0}));
  EXPECT_TRUE(edge_listing_less(EdgeTriple{1, 1, 9}, EdgeTriple{1, 2, 0}));
  EXPECT_TRUE(edge_listing_less(EdgeTriple{1, 1, 1}, EdgeTriple{1, 1, 2}));
  EXPECT_FALSE(edge_listing_less(EdgeTriple{1, 1, 2}, EdgeTriple{1, 1, 2}));
}

// A listed cursor element is found by value; a missing one the order cannot place is an error,
// not an empty last page that would report the walk complete.
TEST(PositionAfterMissing, PageStart) {
  const std::vector<int> scrambled = {3, 1, 2, 0};
  auto place = [](const std::vector<int>& listing, int gone) {
    return position_in_ascending(listing, gone, std::less<int>());
  };
  EXPECT_EQ(*page_start(scrambled, std::optional<int>(), place, ""), 0u);
  EXPECT_EQ(*page_start(scrambled, std::optional<int>(2), place, "n:2"), 3u);
  auto start = page_start(scrambled, std::optional<int>(5), place, "n:5");
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(),
            "Internal error: the cursor n:5 names an element that is no longer listed, and the listing order cannot "
            "place it");
}

// The page of an engine or a view, which must not fail.
template <class R>
NodePageRecord node_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor) {
  auto page = nodes_page(r, limit, cursor);
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message());
  return page.ok() ? std::move(*page) : NodePageRecord{};
}
template <class R>
EdgePageRecord edge_page(const R& r, uint64_t limit, std::optional<std::string_view> cursor) {
  auto page = edges_page(r, limit, cursor);
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message());
  return page.ok() ? std::move(*page) : EdgePageRecord{};
}

template <class Engine>
class PaginationTest : public ::testing::Test {
 protected:
  Engine e;

  // `n` nodes, the first `in_snapshot` of them folded into a snapshot; node i+1 gets an edge from
  // node i.
  std::vector<NodeId> populate(int n, int in_snapshot) {
    std::vector<NodeId> ids;
    auto add = [&](int from, int to) {
      e.write([&](auto& w) {
        for (int i = from; i < to; ++i) {
          ids.push_back(make_node(w));
          if (i > 0) {
            ASSERT_TRUE(w.add_edge(ids[i - 1], 1 + i % 3, ids[i]).ok());
          }
        }
      });
    };
    add(0, in_snapshot);
    if (in_snapshot > 0) e.fold();
    add(in_snapshot, n);
    return ids;
  }
};

using Engines =
    ::testing::Types<EngineUnderTest<SingleFile>, EngineUnderTest<MultiFile>, EngineUnderTest<MultiFileMvcc>>;
TYPED_TEST_SUITE(PaginationTest, Engines, ConfigNames);

// Calls `page` from no cursor on, following next_cursor, and returns the pages' sizes and items.
template <class Page, class Fn>
std::vector<Page> walk(Fn&& page) {
  std::vector<Page> pages;
  std::optional<std::string> cursor;
  do {
    pages.push_back(page(cursor));
    cursor = pages.back().next_cursor;
    EXPECT_EQ(cursor.has_value(), pages.back().has_more);
    EXPECT_LT(pages.size(), 1000u) << "the walk does not end";
  } while (cursor && pages.size() < 1000);
  return pages;
}

TYPED_TEST(PaginationTest, EmptyDatabase) {
  const auto& r = this->e.reader();
  NodePageRecord n = node_page(r, 0, std::nullopt);
  EXPECT_TRUE(n.items.empty());
  EXPECT_FALSE(n.has_more);
  EXPECT_EQ(n.next_cursor, std::nullopt);
  EXPECT_EQ(n.total, 0);
  EdgePageRecord e = edge_page(r, 5, std::string_view("e:1:2:3"));
  EXPECT_TRUE(e.items.empty());
  EXPECT_FALSE(e.has_more);
  EXPECT_EQ(e.total, 0);
}

TYPED_TEST(PaginationTest, WalksEveryNodeOnceInListingOrder) {
  this->populate(250, 120);  // pages cross the snapshot / delta boundary
  const auto& r = this->e.reader();
  const std::vector<NodeId> listing = r.list_nodes();
  ASSERT_EQ(listing.size(), 250u);
  for (uint64_t limit : std::vector<uint64_t>{0, 100, 7, 1, 250, 1000, kMaxU64}) {
    auto pages = walk<NodePageRecord>([&](const std::optional<std::string>& c) {
      return node_page(r, limit, c ? std::optional<std::string_view>(*c) : std::nullopt);
    });
    const uint64_t l = limit == 0 ? 100 : limit;
    std::vector<NodeId> all;
    for (size_t i = 0; i < pages.size(); ++i) {
      const NodePageRecord& p = pages[i];
      EXPECT_EQ(p.total, 250);
      const bool last = i + 1 == pages.size();
      EXPECT_EQ(p.items.size(), last ? 250 - (pages.size() - 1) * l : l) << limit;
      if (p.next_cursor) {
        EXPECT_EQ(*p.next_cursor, "n:" + std::to_string(p.items.back()));
      }
      all.insert(all.end(), p.items.begin(), p.items.end());
    }
    EXPECT_EQ(all, listing) << limit;
    EXPECT_EQ(pages.size(), 250 / l + (250 % l != 0 ? 1 : 0)) << limit;
  }
  // Through one read view (as the Database members read): the same pages.
  NodePageRecord direct = node_page(r, 7, std::string_view("n:" + std::to_string(listing[10])));
  NodePageRecord viewed = node_page(r.read(), 7, std::string_view("n:" + std::to_string(listing[10])));
  EXPECT_EQ(viewed.items, direct.items);
  EXPECT_EQ(viewed.next_cursor, direct.next_cursor);
  EXPECT_EQ(viewed.total, direct.total);
  EXPECT_EQ(edge_page(r.read(), 5, std::nullopt).items, edge_page(r, 5, std::nullopt).items);
}

TYPED_TEST(PaginationTest, WalksEveryEdgeOnceInListingOrder) {
  this->populate(40, 25);
  auto& e = this->e;
  // A delta deletion of a snapshot edge and one of a delta-added edge.
  const std::vector<EdgeTriple> before = e.reader().list_edges();
  e.write([&](auto& w) {
    ASSERT_TRUE(w.delete_edge(before[3].src, before[3].etype, before[3].dst).ok());
    ASSERT_TRUE(w.delete_edge(before.back().src, before.back().etype, before.back().dst).ok());
  });
  const auto& r = e.reader();
  const std::vector<EdgeTriple> listing = r.list_edges();
  ASSERT_EQ(listing.size(), 37u);
  for (uint64_t limit : std::vector<uint64_t>{1, 6, 37, 0}) {
    auto pages = walk<EdgePageRecord>([&](const std::optional<std::string>& c) {
      return edge_page(r, limit, c ? std::optional<std::string_view>(*c) : std::nullopt);
    });
    std::vector<EdgeTriple> all;
    for (const EdgePageRecord& p : pages) {
      EXPECT_EQ(p.total, 37);
      EXPECT_FALSE(p.items.empty());
      for (const FullEdgeRecord& f : p.items) all.push_back(EdgeTriple{f.src, f.etype, f.dst});
      if (p.next_cursor) {
        EXPECT_EQ(parse_edge_cursor(*p.next_cursor), all.back());
      }
    }
    EXPECT_EQ(all, listing) << limit;
  }
}

TYPED_TEST(PaginationTest, CursorRules) {
  auto ids = this->populate(10, 6);
  const auto& r = this->e.reader();
  const std::vector<NodeId> listing = r.list_nodes();
  auto page = [&](std::string_view cursor, uint64_t limit = 3) { return node_page(r, limit, cursor); };

  // A malformed cursor is no cursor: the first page.
  for (std::string_view bad : {"n:abc", "x:5", "n:", "n:-3", "n:18446744073709551616", "e:1:1:2"}) {
    NodePageRecord p = page(bad);
    EXPECT_EQ(p.items, std::vector<NodeId>(listing.begin(), listing.begin() + 3)) << bad;
    EXPECT_TRUE(p.has_more);
  }
  // "+k" and "k" name the same position.
  EXPECT_EQ(page("n:+" + std::to_string(listing[2])).items, page("n:" + std::to_string(listing[2])).items);
  // The page after k starts with the element listed after k.
  EXPECT_EQ(page("n:" + std::to_string(listing[4])).items.front(), listing[5]);
  // The last element: an empty page, the walk is over.
  NodePageRecord end = page("n:" + std::to_string(listing.back()));
  EXPECT_TRUE(end.items.empty());
  EXPECT_FALSE(end.has_more);
  EXPECT_EQ(end.next_cursor, std::nullopt);
  EXPECT_EQ(end.total, 10);
  // An id that no node holds.
  EXPECT_TRUE(page("n:" + std::to_string(ids.back() + 1000)).items.empty());

  // Edges: a cursor naming the last edge, and malformed ones.
  const std::vector<EdgeTriple> edges = r.list_edges();
  EXPECT_TRUE(edge_page(r, 3, edge_cursor(edges.back())).items.empty());
  for (std::string_view bad : {"e:1:2", "e:1:2:3:4", "e:1:4294967296:3", "e:a:2:3", "n:1"}) {
    EdgePageRecord p = edge_page(r, 3, bad);
    ASSERT_EQ(p.items.size(), 3u) << bad;
    EXPECT_EQ((EdgeTriple{p.items[0].src, p.items[0].etype, p.items[0].dst}), edges[0]) << bad;
  }
}

// Writes between pages: the cursor names its element by value. While it is listed the walk goes
// on after it; once it is deleted (from the snapshot or from the delta) the walk goes on from where
// it stood in the listing, and the total counts what remains.
TYPED_TEST(PaginationTest, CursorElementDeletedBetweenPages) {
  auto ids = this->populate(12, 6);  // ids[0..5] in the snapshot, ids[6..11] in the delta
  auto& e = this->e;
  NodePageRecord first = node_page(e.reader(), 4, std::nullopt);
  ASSERT_TRUE(first.next_cursor);
  const NodeId at = first.items.back();

  // Another node deleted: the cursor still works and the deleted node is not listed.
  const NodeId other = e.reader().list_nodes()[6];
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_node(other).ok()); });
  NodePageRecord next = node_page(e.reader(), 4, *first.next_cursor);
  EXPECT_EQ(next.total, 11);
  EXPECT_EQ(std::count(next.items.begin(), next.items.end(), other), 0);
  EXPECT_EQ(next.items.size(), 4u);

  // The cursor's own node deleted (a snapshot node): the same page as before the deletion.
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_node(at).ok()); });
  NodePageRecord gone = node_page(e.reader(), 4, *first.next_cursor);
  EXPECT_EQ(gone.items, next.items);
  EXPECT_TRUE(gone.has_more);
  EXPECT_EQ(gone.total, 10);

  // A delta-created node as the cursor, then deleted.
  const NodeId fresh = ids[10];
  const std::string fresh_cursor = node_cursor(fresh);
  const std::vector<NodeId> now = e.reader().list_nodes();
  const auto pos = std::find(now.begin(), now.end(), fresh);
  ASSERT_NE(pos, now.end());
  const std::vector<NodeId> after_fresh(pos + 1, now.end());
  EXPECT_EQ(node_page(e.reader(), 100, fresh_cursor).items, after_fresh);
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_node(fresh).ok()); });
  NodePageRecord fresh_gone = node_page(e.reader(), 100, fresh_cursor);
  EXPECT_EQ(fresh_gone.items, after_fresh);
  EXPECT_FALSE(fresh_gone.has_more);
  EXPECT_EQ(fresh_gone.total, 9);
  // The last listed node deleted: now the walk is over.
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_node(now.back()).ok()); });
  NodePageRecord end = node_page(e.reader(), 100, node_cursor(now.back()));
  EXPECT_TRUE(end.items.empty());
  EXPECT_FALSE(end.has_more);
  EXPECT_EQ(end.next_cursor, std::nullopt);

  // An edge cursor whose edge was deleted: a snapshot edge, then a delta-added one.
  for (bool from_snapshot : {true, false}) {
    const std::vector<EdgeTriple> edges = e.reader().list_edges();
    size_t k = 0;
    while (k < edges.size() && snap_has_edge(e.reader().read().snapshot(), edges[k].src, edges[k].etype, edges[k].dst) !=
                                   from_snapshot) {
      ++k;
    }
    ASSERT_LT(k + 1, edges.size()) << from_snapshot;
    const std::string ec = edge_cursor(edges[k]);
    e.write([&](auto& w) { ASSERT_TRUE(w.delete_edge(edges[k].src, edges[k].etype, edges[k].dst).ok()); });
    EdgePageRecord edge_gone = edge_page(e.reader(), 1, ec);
    ASSERT_EQ(edge_gone.items.size(), 1u);
    EXPECT_EQ((EdgeTriple{edge_gone.items[0].src, edge_gone.items[0].etype, edge_gone.items[0].dst}), edges[k + 1]);
    EXPECT_EQ(edge_gone.total, static_cast<int64_t>(edges.size() - 1));
  }
}

// A walk that deletes every page's items as it goes visits every element exactly once, whether
// the elements sit in the snapshot, in the delta or in both, and whatever the page size.
TYPED_TEST(PaginationTest, WalkThatDeletesWhatItReads) {
  for (uint64_t limit : {1u, 7u, 10u}) {
    std::vector<NodeId> ids = this->populate(60, 25);
    auto& e = this->e;
    // Delta edges from snapshot nodes: the edge listing is then two runs, the delta's starting
    // below where the snapshot's ended.
    e.write([&](auto& w) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(w.add_edge(ids[i], 5, ids[40 + i]).ok());
      }
    });
    const std::vector<NodeId> nodes = e.reader().list_nodes();
    const std::vector<EdgeTriple> edges = e.reader().list_edges();
    // Edges first: deleting nodes would take their edges along.
    std::vector<EdgeTriple> seen_edges;
    std::optional<std::string> cursor;
    do {
      EdgePageRecord p = edge_page(e.reader(), limit, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
      e.write([&](auto& w) {
        for (const FullEdgeRecord& f : p.items) {
          seen_edges.push_back(EdgeTriple{f.src, f.etype, f.dst});
          ASSERT_TRUE(w.delete_edge(f.src, f.etype, f.dst).ok());
        }
      });
      cursor = p.next_cursor;
    } while (cursor && seen_edges.size() <= edges.size());
    EXPECT_EQ(seen_edges, edges) << limit;
    EXPECT_EQ(e.reader().count_edges(), 0u);

    std::vector<NodeId> seen;
    cursor.reset();
    do {
      NodePageRecord p = node_page(e.reader(), limit, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
      e.write([&](auto& w) {
        for (NodeId id : p.items) {
          seen.push_back(id);
          ASSERT_TRUE(w.delete_node(id).ok());
        }
      });
      cursor = p.next_cursor;
    } while (cursor && seen.size() <= nodes.size());
    EXPECT_EQ(seen, nodes) << limit;
    EXPECT_EQ(e.reader().count_nodes(), 0u);
    e.fold();
  }
}

// A cursor's edge that is gone goes on where the edge stood, whichever run it stood in and
// whether a fold came since: after a fold removed it (no run holds it then), where it sorts among
// the snapshot's edges; while the log still tells that it was written since the fold (an edge
// between its two ends was added since, whatever became of it or of its ends), in the added run.
// Each walk below deletes what it reads; every step is also checked against the page cut from
// the whole listing.
TYPED_TEST(PaginationTest, EdgeCursorGoneAcrossFolds) {
  auto& e = this->e;
  auto page = [&](const std::optional<std::string>& cursor, uint64_t limit) {
    const auto view = e.reader().read();
    const auto c = cursor ? std::optional<std::string_view>(*cursor) : std::nullopt;
    EdgePageRecord p = edge_page(view, limit, c);
    EdgePageRecord whole = *edges_page(view, limit, c, PageRoad::WholeListing);
    EXPECT_EQ(p.items.size(), whole.items.size()) << cursor.value_or("-");
    for (size_t i = 0; i < std::min(p.items.size(), whole.items.size()); ++i) {
      EXPECT_EQ(p.items[i].src, whole.items[i].src);
      EXPECT_EQ(p.items[i].dst, whole.items[i].dst);
      EXPECT_EQ(p.items[i].etype, whole.items[i].etype);
    }
    EXPECT_EQ(p.has_more, whole.has_more);
    return p;
  };
  auto triples = [](const EdgePageRecord& p) {
    std::vector<EdgeTriple> out;
    for (const FullEdgeRecord& f : p.items) out.push_back(EdgeTriple{f.src, f.etype, f.dst});
    return out;
  };
  // Deletes each page's edges, then `between` (a fold, a reopen, nothing), until the walk ends.
  auto walk_deleting = [&](uint64_t limit, auto&& between) {
    std::vector<EdgeTriple> seen;
    std::optional<std::string> cursor;
    do {
      EdgePageRecord p = page(cursor, limit);
      const std::vector<EdgeTriple> items = triples(p);
      e.write([&](auto& w) {
        for (const EdgeTriple& x : items) ASSERT_TRUE(w.delete_edge(x.src, x.etype, x.dst).ok());
      });
      seen.insert(seen.end(), items.begin(), items.end());
      between();
      cursor = p.next_cursor;
    } while (cursor && seen.size() < 1000);
    return seen;
  };

  // A folded chain of 11 edges read by pages of 3, each page deleted and folded away (or read back
  // after a reopen, or left in the log) before the next.
  for (int after_page : {0, 1, 2}) {
    SCOPED_TRACE(after_page);
    std::vector<NodeId> ids = this->populate(12, 12);
    const std::vector<EdgeTriple> chain = e.reader().list_edges();
    ASSERT_EQ(chain.size(), 11u);
    const std::vector<EdgeTriple> seen = walk_deleting(3, [&] {
      if (after_page == 0) e.fold();
      if (after_page == 1) {
        e.fold();
        e.reopen();
      }
    });
    EXPECT_EQ(seen, chain);
    EXPECT_EQ(e.reader().count_edges(), 0u);
    // A cursor naming an edge that never existed among folded edges: after where it sorts.
    e.write([&](auto& w) {
      for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(w.add_edge(ids[i - 1], 2, ids[i]).ok());
    });
    e.fold();
    const EdgePageRecord invented = page(edge_cursor(EdgeTriple{ids[4], 1, 0}), 3);
    EXPECT_EQ(triples(invented),
              (std::vector<EdgeTriple>{{ids[4], 2, ids[5]}, {ids[5], 2, ids[6]}, {ids[6], 2, ids[7]}}));
    EXPECT_TRUE(invented.has_more);
    e.write([&](auto& w) {
      for (NodeId id : e.reader().list_nodes()) ASSERT_TRUE(w.delete_node(id).ok());
    });
    e.fold();
  }

  // Edges written since the fold that sort below snapshot edges: a cursor among them that is
  // deleted goes on among them, not back in the snapshot's run the walk has passed.
  std::vector<NodeId> ids = this->populate(10, 10);  // ids[i] -> ids[i+1], folded
  const NodeId fresh = [&] {
    NodeId id = 0;
    e.write([&](auto& w) {
      id = make_node(w);
      ASSERT_TRUE(w.add_edge(ids[0], 7, ids[2]).ok());  // between two snapshot nodes
      ASSERT_TRUE(w.add_edge(ids[0], 8, ids[3]).ok());
      ASSERT_TRUE(w.add_edge(ids[1], 7, id).ok());      // into a node created since the fold
      ASSERT_TRUE(w.add_edge(ids[1], 8, ids[4]).ok());
    });
    return id;
  }();
  const std::vector<EdgeTriple> listing = e.reader().list_edges();
  ASSERT_EQ(listing.size(), 13u);
  ASSERT_EQ(listing[9], (EdgeTriple{ids[0], 7, ids[2]}));
  // The first added edge as the cursor, deleted alone: the rest of the added run.
  const std::string first_added = edge_cursor(listing[9]);
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_edge(ids[0], 7, ids[2]).ok()); });
  EXPECT_EQ(triples(page(first_added, 100)), std::vector<EdgeTriple>(listing.begin() + 10, listing.end()));
  e.reopen();  // the log tells it again
  EXPECT_EQ(triples(page(first_added, 100)), std::vector<EdgeTriple>(listing.begin() + 10, listing.end()));
  // An edge into a node created since the fold, gone with its node.
  const std::string into_fresh = edge_cursor(listing[11]);
  e.write([&](auto& w) { ASSERT_TRUE(w.delete_node(fresh).ok()); });
  EXPECT_EQ(triples(page(into_fresh, 100)), (std::vector<EdgeTriple>{listing[12]}));
  // Once a fold has taken them in, where it sorts among the snapshot's edges.
  e.fold();
  const std::vector<EdgeTriple> folded = e.reader().list_edges();
  const auto past = [&](const EdgeTriple& x) {
    std::vector<EdgeTriple> out;
    for (const EdgeTriple& y : folded) {
      if (edge_listing_less(x, y)) out.push_back(y);
    }
    return out;
  };
  EXPECT_EQ(triples(page(first_added, 100)), past(listing[9]));
  EXPECT_EQ(triples(page(into_fresh, 100)), past(listing[11]));
  // Node ids tell nothing: after a node created since this fold, a cursor naming an edge of that
  // node's id or of one beyond every node that never was still goes where it sorts.
  NodeId made = 0;
  e.write([&](auto& w) { made = make_node(w); });
  EXPECT_EQ(triples(page(into_fresh, 100)), past(listing[11]));
  const EdgeTriple never_were[] = {{ids[1], 9, made}, {made, 9, ids[0]}, {ids[1], 7, made + 5}};
  for (const EdgeTriple& never : never_were) {
    EXPECT_EQ(triples(page(edge_cursor(never), 100)), past(never));
  }
}

// A page read from its cursor's position is the page cut from the whole listing: random graphs
// (self-loops, edges of several types between the same ends, deletions on both sides of a fold,
// snapshot edges deleted and added again) in every state, every cursor (listed, deleted, never
// there, between two listed edges) and several sizes.
TYPED_TEST(PaginationTest, PagesFromAPositionMatchTheWholeListing) {
  auto& e = this->e;
  std::mt19937_64 rng(17);
  std::vector<NodeId> ever_nodes;
  std::set<std::tuple<NodeId, ETypeId, NodeId>> ever_edges;
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // Writes through `w`; `live` are the nodes a write may use (read before the transaction).
  auto write = [&](auto& w, std::vector<NodeId> live, int nodes, int edges, int deletes) {
    const std::vector<EdgeTriple> live_edges = e.reader().list_edges();
    for (int i = 0; i < nodes; ++i) {
      live.push_back(make_node(w));
      ever_nodes.push_back(live.back());
    }
    for (int i = 0; i < edges; ++i) {
      const NodeId s = pick(live), d = rng() % 8 == 0 ? s : pick(live);
      for (ETypeId t = 1 + rng() % 3; t <= 3; t += 1 + rng() % 2) {
        ASSERT_TRUE(w.add_edge(s, t, d).ok());
        ever_edges.emplace(s, t, d);
      }
    }
    for (int i = 0; i < deletes && !live_edges.empty(); ++i) {
      const EdgeTriple x = pick(live_edges);
      ASSERT_TRUE(w.delete_edge(x.src, x.etype, x.dst).ok());
      if (rng() % 3 == 0) {
        ASSERT_TRUE(w.add_edge(x.src, x.etype, x.dst).ok());  // added again
      }
    }
    for (int i = 0; i < deletes / 3 && !live.empty(); ++i) ASSERT_TRUE(w.delete_node(pick(live)).ok());
  };
  auto check = [&](const char* state) {
    SCOPED_TRACE(state);
    const auto view = e.reader().read();
    ASSERT_TRUE(view.listings_seekable());
    EXPECT_EQ(view.count_nodes(), view.list_nodes().size());
    const std::vector<EdgeTriple> edges = view.list_edges();
    EXPECT_EQ(view.count_edges(), edges.size());
    std::vector<std::optional<std::string>> node_cursors = {std::nullopt, "n:0", "n:18446744073709551615", "n:x"};
    for (NodeId id : ever_nodes) node_cursors.push_back(node_cursor(id));
    std::vector<std::optional<std::string>> edge_cursors = {std::nullopt, "e:0:0:0", edge_cursor({kMaxU64, 4294967295u, kMaxU64})};
    for (const auto& [s, t, d] : ever_edges) edge_cursors.push_back(edge_cursor({s, t, d}));
    for (size_t i = 0; i < edges.size(); i += 3) {
      edge_cursors.push_back(edge_cursor({edges[i].src, edges[i].etype, edges[i].dst + 1}));
      edge_cursors.push_back(edge_cursor({edges[i].src, edges[i].etype + 1, 0}));
    }
    auto as_view = [](const std::optional<std::string>& c) {
      return c ? std::optional<std::string_view>(*c) : std::nullopt;
    };
    // True when the page read from its position is the page cut from the whole listing.
    auto same = [](const auto& got, const auto& want) {
      return got.items == want.items && got.has_more == want.has_more && got.next_cursor == want.next_cursor &&
             got.total == want.total;
    };
    for (uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{0}, kMaxU64}) {
      for (const auto& c : node_cursors) {
        ASSERT_TRUE(same(node_page(view, limit, as_view(c)),
                         *nodes_page(view, limit, as_view(c), PageRoad::WholeListing)))
            << c.value_or("-") << " / " << limit;
      }
      for (const auto& c : edge_cursors) {
        ASSERT_TRUE(same(edge_page(view, limit, as_view(c)),
                         *edges_page(view, limit, as_view(c), PageRoad::WholeListing)))
            << c.value_or("-") << " / " << limit;
      }
    }
  };
  check("empty");
  e.write([&](auto& w) { write(w, {}, 80, 120, 0); });
  e.write([&](auto& w) { write(w, e.reader().list_nodes(), 20, 40, 30); });
  check("in the log");
  e.fold();
  check("folded");
  e.write([&](auto& w) { write(w, e.reader().list_nodes(), 40, 100, 40); });
  check("written over the snapshot");
  e.reopen();
  check("reopened");
  {
    auto tx = TypeParam::Layout::begin(*e.db);
    ASSERT_TRUE(tx);
    write(tx->writer(), e.reader().list_nodes(), 10, 20, 12);
    check("inside a transaction");
    ASSERT_TRUE(tx->rollback().ok());
  }
  e.write([&](auto& w) {
    for (NodeId id : e.reader().list_nodes()) ASSERT_TRUE(w.delete_node(id).ok());
  });
  check("every node deleted");
  e.fold();
  e.write([&](auto& w) { write(w, {}, 30, 30, 6); });
  check("written after folding an empty graph");
}

// A directory with MVCC can fold while a transaction is open: the nodes that transaction created
// then follow, in the listing, snapshot nodes with greater ids. A cursor whose node was deleted
// resumes in the run its node belonged to (no order of the whole listing could place it).
TEST(PaginationMvcc, CreatedNodesBelowTheSnapshotsLast) {
  EngineUnderTest<MultiFileMvcc> e;
  MultiFileDb& db = *e.db;
  std::vector<NodeId> before;
  e.write([&](MultiFileTx& w) {
    for (int i = 0; i < 3; ++i) before.push_back(make_node(w));
  });
  auto early = db.begin();
  ASSERT_TRUE(early.ok());
  const NodeId low = make_node(*early), low2 = make_node(*early);
  std::vector<NodeId> later;
  e.write([&](MultiFileTx& w) {
    for (int i = 0; i < 3; ++i) later.push_back(make_node(w));
  });
  e.fold();
  ASSERT_TRUE(db.commit(*early).ok());
  std::vector<NodeId> want = before;
  want.insert(want.end(), later.begin(), later.end());
  want.push_back(low);
  want.push_back(low2);
  ASSERT_EQ(db.list_nodes(), want);
  ASSERT_GT(later.front(), low);

  auto items = [&](NodeId after) { return node_page(db, 100, node_cursor(after)).items; };
  EXPECT_EQ(items(later.back()), (std::vector<NodeId>{low, low2}));
  EXPECT_EQ(items(low), (std::vector<NodeId>{low2}));
  e.write([&](MultiFileTx& w) {
    ASSERT_TRUE(w.delete_node(low).ok());
    ASSERT_TRUE(w.delete_node(later[1]).ok());
  });
  // Deleted from the created run: the rest of that run.
  EXPECT_EQ(items(low), (std::vector<NodeId>{low2}));
  // Deleted from the snapshot's run: the rest of it, then the created run.
  EXPECT_EQ(items(later[1]), (std::vector<NodeId>{later[2], low2}));
  // A walk by pages of one still lists every node once.
  std::vector<NodeId> walked;
  std::optional<std::string> cursor;
  do {
    NodePageRecord p = node_page(db, 1, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
    walked.insert(walked.end(), p.items.begin(), p.items.end());
    cursor = p.next_cursor;
  } while (cursor && walked.size() < 100);
  EXPECT_EQ(walked, db.list_nodes());
}

// A snapshot whose edge ranges are out of the writer's order cannot be read from a position: its
// pages are cut from the whole listing, which lists such a range as stored.
TEST(PaginationSingleFile, SnapshotOutOfOrder) {
  SnapshotBuildInput in;
  for (NodeId i = 1; i <= 20; ++i) in.nodes.push_back(snap_node(i));
  for (NodeId i = 1; i <= 20; ++i) {
    for (ETypeId t = 1; t <= 2; ++t) in.edges.push_back(snap_edge(i, t, 1 + (i * t) % 20));
  }
  in.generation = 1;
  auto bytes = build_ok(in);
  // Node 1's range, (1, 2) then (2, 3), stored the other way round.
  const CsrEdges r = parse_ok(bytes)->out_csr().range(0);
  ASSERT_EQ(r.end - r.begin, 2u);
  for (uint64_t j : {r.begin, r.begin + 1}) {
    const uint64_t other = 2 * r.begin + 1 - j;
    patch_u32(bytes, SECTION_OUT_DST, j, r.other_at(other));
    patch_u32(bytes, SECTION_OUT_ETYPE, j, r.etype_at(other));
  }
  reseal(bytes);
  TempDir dir;
  SingleFile::open(dir, "db", false).reset();
  embed_snapshot_bytes(dir.file("db.tovik"), bytes);
  auto db = SingleFile::open(dir, "db", false);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->read().listings_seekable());
  SingleFile::write(*db, [](auto& w) { ASSERT_TRUE(w.add_edge(3, 7, 4).ok()); });
  const std::vector<EdgeTriple> listing = db->list_edges();
  ASSERT_EQ(listing.size(), 41u);
  EXPECT_EQ(listing[0], (EdgeTriple{1, 2, 3}));  // as stored
  for (uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{0}}) {
    std::vector<EdgeTriple> walked;
    std::optional<std::string> cursor;
    do {
      EdgePageRecord p = edge_page(*db, limit, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
      for (const FullEdgeRecord& f : p.items) walked.push_back(EdgeTriple{f.src, f.etype, f.dst});
      EXPECT_EQ(p.total, 41);
      cursor = p.next_cursor;
    } while (cursor && walked.size() <= listing.size());
    EXPECT_EQ(walked, listing) << limit;
  }
  EXPECT_EQ(node_page(*db, 5, std::string_view("n:4")).items, (std::vector<NodeId>{5, 6, 7, 8, 9}));
}

// On the single-file engine the node listing is ascending, so consecutive pages hold ascending
// ids and the page after n:k starts at the smallest id above k.
TEST(PaginationSingleFile, AscendingIds) {
  EngineUnderTest<SingleFile> e;
  e.write([&](SingleFileDb::Tx& w) {
    for (int i = 0; i < 30; ++i) make_node(w);
  });
  e.fold();
  e.write([&](SingleFileDb::Tx& w) {
    for (int i = 0; i < 30; ++i) make_node(w);
    ASSERT_TRUE(w.delete_node(5).ok());
  });
  std::vector<NodeId> all;
  std::optional<std::string> cursor;
  do {
    NodePageRecord p = node_page(e.reader(), 8, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
    all.insert(all.end(), p.items.begin(), p.items.end());
    cursor = p.next_cursor;
  } while (cursor);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.size(), 59u);
  EXPECT_EQ(node_page(e.reader(), 8, std::string_view("n:4")).items.front(), 6u);
}

}  // namespace
}  // namespace tovik::testing
