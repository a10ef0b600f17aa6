// Random change sets on every layout, folded: creations with shared keys, deletions, edges added,
// deleted and added again, labels and properties set and taken away, edge properties, rolled-back
// transactions. Each round's state must read the same after a fold cut into tiny ranges on the
// worker pool, after a fold that fails part way (a write, sync, mapping, read or page release
// refused), and after a reopen; and the fold's bytes cut into tiny ranges are those of the fold in
// one piece.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "checkpoint_fixture.h"
#include "engine_fixture.h"
#include "snapshot_test_util.h"
#include "util/platform.h"
#include "util/thread_pool.h"

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr ParallelGrain kTiny{3, 64};
constexpr int kKeys = 40;

// Every read of dump(), and which node each key finds.
template <class Db>
std::string reads(const Db& db) {
  std::string s = dump(db, {}, true);
  auto view = db.read();
  for (int k = 0; k < kKeys; ++k) s += std::to_string(view.get_node_by_key("k" + std::to_string(k)).value_or(0)) + ",";
  return s;
}

template <class Config>
class FoldRandomTest : public ::testing::Test {
 protected:
  TempDir dir;
};
using Configs = ::testing::Types<SingleFile, MultiFile, MultiFileMvcc>;
TYPED_TEST_SUITE(FoldRandomTest, Configs, ConfigNames);

// Random writes over `live` (the nodes committed so far, kept up to date when the transaction
// commits): edges, labels and properties always name live nodes.
template <class W>
void random_writes(W& w, std::mt19937& rng, std::vector<NodeId>& live, const std::vector<uint32_t>& names) {
  auto pick = [&] { return live[rng() % live.size()]; };
  auto name = [&] { return names[rng() % names.size()]; };
  const int ops = 1 + static_cast<int>(rng() % 150);
  for (int i = 0; i < ops; ++i) {
    const unsigned r = rng() % 100;
    if (r < 25 || live.size() < 4) {
      std::optional<std::string> key;
      if (rng() % 3 != 0) key = "k" + std::to_string(rng() % kKeys);
      auto id = w.create_node(key);
      ASSERT_TRUE(id.ok());
      live.push_back(*id);
    } else if (r < 32) {
      const size_t at = rng() % live.size();
      ASSERT_TRUE(w.delete_node(live[at]).ok());
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (r < 52) {
      ASSERT_TRUE(w.add_edge(pick(), name(), pick()).ok());
    } else if (r < 60) {
      const NodeId a = pick(), b = pick();
      const ETypeId t = name();
      ASSERT_TRUE(w.delete_edge(a, t, b).ok());
      if (rng() % 2) {
        ASSERT_TRUE(w.add_edge(a, t, b).ok());
      }
    } else if (r < 68) {
      ASSERT_TRUE(w.add_node_label(pick(), name()).ok());
    } else if (r < 74) {
      ASSERT_TRUE(w.remove_node_label(pick(), name()).ok());
    } else if (r < 84) {
      const NodeId n = pick();
      if (rng() % 4 == 0) {
        ASSERT_TRUE(w.delete_node_prop(n, name()).ok());
      } else if (rng() % 2) {
        ASSERT_TRUE(w.set_node_prop(n, name(), PropValue::string("s" + std::to_string(rng() % 30))).ok());
      } else {
        ASSERT_TRUE(w.set_node_prop(n, name(), PropValue::integer(rng() % 1000)).ok());
      }
    } else {
      const NodeId a = pick(), b = pick();
      const ETypeId t = name();
      if (rng() % 5 == 0) {
        ASSERT_TRUE(w.delete_edge_prop(a, t, b, name()).ok());
      } else {
        ASSERT_TRUE(w.set_edge_prop(a, t, b, name(), PropValue::string("e" + std::to_string(rng() % 30))).ok());
      }
    }
  }
}

TYPED_TEST(FoldRandomTest, EveryFoldReadsAsTheChangeSetDid) {
  using Config = TypeParam;
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string name = "db" + std::to_string(seed);
    auto db = Config::open(this->dir, name.c_str(), false);
    ASSERT_TRUE(db);
    // Labels, edge types and property keys share the ids 1 .. 3.
    std::vector<uint32_t> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back(*db->get_or_create_label("L" + std::to_string(i)));
      ASSERT_EQ(*db->get_or_create_etype("E" + std::to_string(i)), names.back());
      ASSERT_EQ(*db->get_or_create_propkey("p" + std::to_string(i)), names.back());
    }
    std::vector<NodeId> committed;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      for (int t = 0; t < 10; ++t) {
        auto tx = Config::begin(*db);
        ASSERT_TRUE(tx);
        std::vector<NodeId> live = committed;
        random_writes(tx->writer(), rng, live, names);
        if (::testing::Test::HasFatalFailure()) return;
        if (rng() % 6 == 0) {
          ASSERT_TRUE(tx->rollback().ok());
        } else {
          ASSERT_TRUE(tx->commit().ok());
          committed = std::move(live);
        }
      }
      const std::string before = reads(*db);

      auto build = [&] { return fold_image(*db); };
      std::vector<uint8_t> serial, split;
      ThreadPool::global().run(1, [&](size_t) { serial = build(); });  // a job inside a task runs whole
      {
        ScopedParallelGrain tiny(kTiny);
        split = build();
      }
      ASSERT_TRUE(serial == split);

      auto reopen = [&] {
        db.reset();
        db = Config::open(this->dir, name.c_str(), false);
        ASSERT_TRUE(db);
      };
      ScopedParallelGrain tiny(kTiny);
      if (round % 3 == 1) {
        switch (rng() % 5) {
          case 0: FaultInjection::fail_write_countdown = 1 + rng() % 6; break;
          case 1: FaultInjection::fail_sync_countdown = 1 + rng() % 3; break;
          case 2: FaultInjection::fail_map_countdown = 1 + rng() % 2; break;
          case 3: FaultInjection::fail_read_countdown = 1 + rng() % 3; break;
          default: FaultInjection::fail_release_countdown = 1 + rng() % 3; break;
        }
        if constexpr (std::is_same_v<Config, SingleFile>) {
          (void)db->checkpoint();
        } else {
          (void)db->optimize();
        }
        FaultInjection::reset();
        ASSERT_EQ(reads(*db), before);
        reopen();  // a failed fold may stop the handle's writes
        ASSERT_EQ(reads(*db), before);
      }
      if (round % 2 == 0) Config::fold(*db);
      ASSERT_EQ(reads(*db), before);
      if (round % 3 == 2) {
        reopen();
        ASSERT_EQ(reads(*db), before);
      }
    }
  }
}

}  // namespace
}  // namespace tovik
