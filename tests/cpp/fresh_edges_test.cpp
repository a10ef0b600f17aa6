// The walks read a fresh node's added ends from the change set's compact copy, or, for a node
// touched since the copy was made, through the index of its sets; the neighbour lists read them
// through the index alone. Both must give what the change set holds, in the engine's order,
// through commits that touch nodes one by one (until the copy is made again), a rolled-back
// transaction, node deletions, a fold and the log over a snapshot, on every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "engine_fixture.h"

namespace tovik {
namespace {

using namespace tovik::testing;

using Triple = std::tuple<NodeId, ETypeId, NodeId>;

template <class Config>
class FreshEdges {
 public:
  explicit FreshEdges(typename Config::Db& db) : db_(db), rng_(5) {}

  void create_nodes(uint32_t n) {
    Config::write(db_, [&](auto& w) {
      for (uint32_t i = 0; i < n; ++i) live_.push_back(make_node(w));
    });
  }

  // One transaction adding `adds` new edges and deleting `dels` present ones; kept or rolled back.
  void change(int adds, int dels, bool keep = true) {
    auto tx = Config::begin(db_);
    ASSERT_TRUE(tx);
    std::set<Triple> edges = edges_;
    for (int i = 0; i < adds; ++i) {
      const Triple t{pick_live(), static_cast<ETypeId>(1 + rng_() % 3), pick_live()};
      if (edges.count(t)) continue;
      ASSERT_TRUE(tx->writer().add_edge(std::get<0>(t), std::get<1>(t), std::get<2>(t)).ok());
      edges.insert(t);
    }
    for (int i = 0; i < dels && !edges.empty(); ++i) {
      auto it = edges.begin();
      std::advance(it, rng_() % edges.size());
      ASSERT_TRUE(tx->writer().delete_edge(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it)).ok());
      edges.erase(it);
    }
    if (keep) {
      ASSERT_TRUE(tx->commit().ok());
      edges_ = std::move(edges);
    } else {
      ASSERT_TRUE(tx->rollback().ok());
    }
  }

  void delete_nodes(int n) {
    Config::write(db_, [&](auto& w) {
      for (int i = 0; i < n; ++i) {
        const size_t at = rng_() % live_.size();
        const NodeId id = live_[at];
        live_.erase(live_.begin() + static_cast<ptrdiff_t>(at));
        ASSERT_TRUE(w.delete_node(id).ok());
        std::erase_if(edges_, [&](const Triple& t) { return std::get<0>(t) == id || std::get<2>(t) == id; });
      }
    });
  }

  // Every node's two lists, read as a walk reads them, equal the engine's lists entry by entry,
  // and hold the edges written (as sets).
  void check(const char* state) {
    SCOPED_TRACE(state);
    auto view = db_.read();
    std::vector<std::set<std::pair<ETypeId, NodeId>>> out(max_id() + 1), in(max_id() + 1);
    for (const auto& [s, t, d] : edges_) {
      out[s].insert({t, d});
      in[d].insert({t, s});
    }
    for (NodeId id : live_) {
      for (bool outgoing : {true, false}) {
        NeighbourList walked;
        const NodeEdges e = view.find_edges(view.number_of(id), id, outgoing);
        view.read_edges(e, [&](ETypeId t, uint32_t number, NodeId other) {
          walked.emplace_back(t, number == kNoSnapshotSlot ? other : view.node_of_slot(number));
        });
        const NeighbourList listed = outgoing ? view.get_out_edges(id) : view.get_in_edges(id);
        ASSERT_EQ(walked, listed) << id << (outgoing ? " out" : " in");
        const std::set<std::pair<ETypeId, NodeId>> got(listed.begin(), listed.end());
        ASSERT_EQ(got, (outgoing ? out : in)[id]) << id << (outgoing ? " out" : " in");
      }
    }
  }

 private:
  NodeId pick_live() { return live_[rng_() % live_.size()]; }
  NodeId max_id() const { return *std::max_element(live_.begin(), live_.end()) + 1; }

  typename Config::Db& db_;
  std::mt19937_64 rng_;
  std::vector<NodeId> live_;
  std::set<Triple> edges_;
};

template <class Config>
class FreshEdgesTest : public ::testing::Test {};
using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(FreshEdgesTest, Configs, ConfigNames);

TYPED_TEST(FreshEdgesTest, WalksAndListsAgreeThroughEveryChange) {
  TempDir dir;
  auto o = TypeParam::options();
  if constexpr (std::is_same_v<TypeParam, SingleFile>) {
    o.sync_mode = SyncMode::Off;
    o.wal_size = 16 << 20;
  }
  auto db = TypeParam::open(dir, "db", false, o);
  ASSERT_TRUE(db);
  FreshEdges<TypeParam> f(*db);
  f.create_nodes(3000);
  f.change(12000, 0);
  f.check("all in the log");
  // Enough one-node touches that the copy is made again on the way.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 12; ++i) f.change(25, 10);
    f.check("after small commits");
  }
  f.change(300, 300, false);
  f.check("after a rolled-back transaction");
  f.delete_nodes(40);
  f.check("after node deletions");
  TypeParam::fold(*db);
  f.check("folded");
  f.change(3000, 200);
  f.check("a tenth in the log over the snapshot");
  for (int i = 0; i < 20; ++i) f.change(20, 10);
  f.delete_nodes(10);
  f.check("small commits over the snapshot");
}

}  // namespace
}  // namespace tovik
