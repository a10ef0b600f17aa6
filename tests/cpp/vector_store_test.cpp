#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/distance.h"
#include "vector/store.h"

namespace tovik {
namespace {

VectorStoreConfig config(uint64_t dims, uint64_t row_group, uint64_t target, bool normalize = false) {
  VectorStoreConfig c;
  c.dimensions = dims;
  c.row_group_size = row_group;
  c.fragment_target_size = target;
  c.normalize_on_insert = normalize;
  return c;
}

// The invariants every operation keeps.
void expect_invariants(const VectorStore& store) {
  const VectorManifest& m = store.manifest();
  uint64_t total = 0, deleted = 0;
  ASSERT_FALSE(m.fragments.empty());
  for (size_t i = 0; i < m.fragments.size(); ++i) {
    const Fragment& f = m.fragments[i];
    EXPECT_EQ(f.id, i);
    total += f.total_vectors;
    deleted += f.deleted_count;
    const bool last = i + 1 == m.fragments.size();
    EXPECT_EQ(f.state, last ? FragmentState::Active : FragmentState::Sealed);
    if (!last) {
      EXPECT_EQ(f.total_vectors, std::max<uint64_t>(m.config.fragment_target_size, 1));
    }
    for (size_t g = 0; g + 1 < f.row_groups.size(); ++g) EXPECT_EQ(f.row_groups[g].count, m.config.row_group_size);
    if (f.total_vectors > 0) {
      EXPECT_GE(f.deletion_bitmap.size(), (f.total_vectors - 1) / 32 + 1);
    }
    uint64_t bits_set = 0;
    for (uint32_t w : f.deletion_bitmap) bits_set += static_cast<uint64_t>(std::popcount(w));
    EXPECT_EQ(bits_set, f.deleted_count);
  }
  EXPECT_EQ(m.active_fragment_id, m.fragments.size() - 1);
  EXPECT_EQ(total, m.total_vectors);
  EXPECT_EQ(m.next_vector_id, m.total_vectors);
  EXPECT_EQ(deleted, m.total_deleted);
  EXPECT_EQ(m.vector_to_node.size(), m.total_vectors - m.total_deleted);
  EXPECT_EQ(m.vector_locations.size(), m.vector_to_node.size());
  for (const auto& [node, id] : m.node_to_vector) EXPECT_EQ(m.vector_to_node.at(id), node);
}

TEST(VectorStoreTest, ValidationTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    uint64_t dims;
    std::vector<float> values;
    const char* message;
  };
  const std::vector<Row> rows = {
      {4, {1, 2, 3}, "Vector dimension mismatch: expected 4, got 3"},
      {2, {1, 2, 3}, "Vector dimension mismatch: expected 2, got 3"},
      {0, {}, "Invalid vector: Vector is all zeros"},
      {2, {nan, inf}, "Invalid vector: Vector contains NaN"},
      {2, {inf, nan}, "Invalid vector: Vector contains Infinity"},
      {2, {1, -inf}, "Invalid vector: Vector contains Infinity"},
      {2, {0.0f, -0.0f}, "Invalid vector: Vector is all zeros"},
  };
  for (const Row& row : rows) {
    VectorStore store(config(row.dims, 1024, 100000, true));
    ASSERT_TRUE(store.insert(7, std::vector<float>(row.dims, 1.0f)).ok() || row.dims == 0);
    const VectorManifest before = store.manifest();
    auto r = store.insert(7, row.values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(store.manifest(), before) << "a failed insert changes nothing";
  }
  VectorStore store(config(4, 1024, 100000));
  auto r = store.insert(1, std::vector<float>{1, 2, 3});
  EXPECT_EQ(r.error().kind(), VectorError::Kind::DimensionMismatch);
  EXPECT_EQ(r.error().expected(), 4u);
  EXPECT_EQ(r.error().got(), 3u);
}

TEST(VectorStoreTest, NormalisesOnInsertOnly) {
  VectorStore store(config(2, 1024, 100000, true));
  std::vector<float> v = {3, 4};
  ASSERT_EQ(*store.insert(1, v), 0u);
  EXPECT_EQ(v, (std::vector<float>{3, 4})) << "the caller's values stay as they were";
  auto got = store.get(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::bit_cast<uint32_t>((*got)[0]), std::bit_cast<uint32_t>(0.6f));
  EXPECT_EQ(std::bit_cast<uint32_t>((*got)[1]), std::bit_cast<uint32_t>(0.8f));
  // A norm at or below 1e-10 is stored unscaled.
  ASSERT_TRUE(store.insert(2, std::vector<float>{1e-12f, 0}).ok());
  EXPECT_EQ((*store.get(2))[0], 1e-12f);

  VectorStore raw(config(2, 1024, 100000, false));
  ASSERT_TRUE(raw.insert(1, v).ok());
  EXPECT_EQ((*raw.get(1))[0], 3.0f);
}

TEST(VectorStoreTest, FirstInsertAndReplacement) {
  VectorStore store(config(2, 1024, 100000));
  ASSERT_EQ(*store.insert(10, std::vector<float>{1, 2}), 0u);
  const VectorManifest& m = store.manifest();
  EXPECT_EQ(m.vector_locations.at(0), (VectorLocation{0, 0}));
  ASSERT_EQ(m.fragments[0].row_groups.size(), 1u);
  EXPECT_EQ(m.fragments[0].row_groups[0].data.capacity(), 2048u) << "row groups reserve their full size";

  ASSERT_EQ(*store.insert(10, std::vector<float>{5, 6}), 1u);
  EXPECT_TRUE(m.fragments[0].is_deleted(0));
  EXPECT_EQ(m.total_deleted, 1u);
  EXPECT_EQ(m.total_vectors, 2u);
  EXPECT_EQ(*store.vector_of(10), 1u);
  EXPECT_EQ(m.vector_locations.count(0), 0u);
  EXPECT_EQ((*store.get(10))[0], 5.0f);
  EXPECT_TRUE(store.has(10));
  expect_invariants(store);
}

// A store marked loaded keeps, for each node whose loaded vector an insert replaced, the first two
// nonzero elements among that vector's first eight, wherever its row lies (row groups of 2,
// fragments of 3 here), through any number of later replacements and a deletion outright of a
// vector inserted since (the node's next vector takes the note back), until it is marked again; and
// tells whether a loaded vector was deleted outright since the mark, which a store never marked
// cannot tell. The vectors here were normalised at their insert, so the values they stand for were
// in another form: each replaced one is noted.
TEST(VectorStoreTest, AStoreKeepsWhatItLoadedForTheNodesWhoseVectorsItReplaced) {
  using Note = VectorStore::LoadedNote;
  auto values = [](NodeId n) { return std::vector<float>{0, float(n), 0, 0, 0, 0, 0, float(10 * n), 1}; };
  auto stored = [](const VectorStore& s, NodeId n) {
    const auto v = s.get(n);
    return std::vector<float>(v->begin(), v->end());
  };
  VectorStore store(config(9, 2, 3, true));
  std::vector<std::vector<float>> loaded(8);
  for (NodeId n = 1; n <= 7; ++n) {
    ASSERT_TRUE(store.insert(n, values(n)).ok());
    loaded[n] = stored(store, n);
  }
  store.mark_loaded();
  EXPECT_TRUE(store.knows_replaced_loaded());
  EXPECT_TRUE(store.hides_no_loaded_value());
  for (NodeId n = 1; n <= 7; ++n) {
    for (int again = 0; again <= static_cast<int>(n % 3); ++again) {
      ASSERT_TRUE(store.insert(n, std::vector<float>(9, -1.0f - again)).ok());
    }
  }
  EXPECT_FALSE(store.hides_no_loaded_value());
  ASSERT_TRUE(store.insert(8, std::vector<float>(9, 1.0f)).ok());
  ASSERT_TRUE(store.insert(8, std::vector<float>(9, 2.0f)).ok());
  auto expect_note = [&](NodeId n) {
    const Note* note = store.replaced_loaded(n);
    ASSERT_NE(note, nullptr) << n;
    EXPECT_EQ(note->at[0], 1) << n;
    EXPECT_EQ(note->value[0], loaded[n][1]) << n;
    EXPECT_EQ(note->at[1], 7) << n;
    EXPECT_EQ(note->value[1], loaded[n][7]) << n;
    EXPECT_EQ(note->first, loaded[n][0]) << n;
  };
  for (NodeId n = 1; n <= 7; ++n) expect_note(n);
  EXPECT_EQ(store.replaced_loaded(8), nullptr) << "no vector was loaded for it";
  // Deleting a vector inserted since keeps both answers, the note waiting for the node's next
  // vector; deleting a loaded one outright ends the second.
  store.remove(*store.vector_of(8));
  store.remove(*store.vector_of(1));
  EXPECT_TRUE(store.knows_replaced_loaded());
  EXPECT_EQ(store.replaced_loaded(1), nullptr) << "no vector stands over it now";
  ASSERT_TRUE(store.insert(1, std::vector<float>(9, 3.0f)).ok());
  expect_note(1);
  ASSERT_TRUE(store.insert(8, std::vector<float>(9, 3.0f)).ok());
  EXPECT_EQ(store.replaced_loaded(8), nullptr);
  expect_invariants(store);
  ASSERT_TRUE(store.insert(6, std::vector<float>{0, 0, 0, 0, 0, 0, 0, 5, 6}).ok());
  const std::vector<float> two_before = stored(store, 2);
  store.mark_loaded();
  EXPECT_TRUE(store.hides_no_loaded_value());
  ASSERT_TRUE(store.insert(2, std::vector<float>{3, 4, 5, 0, 0, 0, 0, 0, 0}).ok());
  ASSERT_TRUE(store.insert(6, std::vector<float>(9, 1.0f)).ok());
  EXPECT_EQ(store.replaced_loaded(3), nullptr) << "marked again, it starts over";
  const Note* note = store.replaced_loaded(2);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->at[0], 0);
  EXPECT_EQ(note->at[1], 1);
  EXPECT_EQ(note->value[0], two_before[0]);  // node 2's last vector above
  // The ninth element lies past the first eight: no pair.
  EXPECT_EQ(store.replaced_loaded(6)->at[0], Note::kNone);
  store.remove(*store.vector_of(4));
  EXPECT_FALSE(store.knows_replaced_loaded());
  EXPECT_FALSE(store.hides_no_loaded_value());

  VectorStore never(config(2, 2, 3, true));
  ASSERT_TRUE(never.insert(1, std::vector<float>{1, 2}).ok());
  ASSERT_TRUE(never.insert(1, std::vector<float>{3, 4}).ok());
  EXPECT_FALSE(never.knows_replaced_loaded());
  EXPECT_EQ(never.replaced_loaded(1), nullptr);
}

// Whether a replaced loaded vector is noted depends on how the load took its value: a vector kept
// as given (of unit length) loads as itself alone, so the value it stands over reads as no other
// vector does, whether or not normalising it again would move it; it is not noted, nor its
// deletion outright. A vector the load normalised is noted; every vector of a store that does not
// normalise is kept as given.
TEST(VectorStoreTest, ReplacedLoadedVectorsAreNotedWhereTheLoadNormalisedThem) {
  // A unit vector found by normalising that normalising again moves: kept as given all the same.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> moved;
  while (moved.empty()) {
    std::vector<float> v(16);
    for (float& x : v) x = normal(rng);
    normalize(v);
    const float factor = *normalize_factor(v);
    if (!std::all_of(v.begin(), v.end(), [factor](float x) { return x * factor == x; })) moved = v;
  }
  std::vector<float> scaled(moved.size());
  std::transform(moved.begin(), moved.end(), scaled.begin(), [](float x) { return 3.0f * x; });
  VectorStore store(config(16, 4, 100, true));
  ASSERT_TRUE(store.insert(1, moved, false).ok());
  ASSERT_TRUE(store.insert(2, scaled).ok());
  ASSERT_TRUE(store.insert(3, moved, false).ok());
  const std::vector<float> loaded(store.get(2)->begin(), store.get(2)->end());
  store.mark_loaded();
  const std::vector<float> other(16, 1.0f);
  ASSERT_TRUE(store.insert(1, other).ok());
  EXPECT_EQ(store.replaced_loaded(1), nullptr) << "kept as given";
  EXPECT_TRUE(store.hides_no_loaded_value());
  store.remove(*store.vector_of(3));
  EXPECT_TRUE(store.knows_replaced_loaded()) << "nothing it stood over can read as given again";
  ASSERT_TRUE(store.insert(2, other).ok());
  EXPECT_FALSE(store.hides_no_loaded_value());
  const VectorStore::LoadedNote* note = store.replaced_loaded(2);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->first, loaded[0]);

  VectorStore raw(config(2, 4, 100, false));
  ASSERT_TRUE(raw.insert(1, std::vector<float>{3, 4}).ok());
  raw.mark_loaded();
  ASSERT_TRUE(raw.insert(1, std::vector<float>{1, 2}).ok());
  EXPECT_EQ(raw.replaced_loaded(1), nullptr);
  EXPECT_TRUE(raw.hides_no_loaded_value());
}

TEST(VectorStoreTest, DeletionSetsOneBitAndIsIdempotent) {
  VectorStore store(config(1, 4, 100));
  for (NodeId n = 0; n < 40; ++n) ASSERT_TRUE(store.insert(n, std::vector<float>{float(n + 1)}).ok());
  store.remove(33);
  const VectorManifest after_first = store.manifest();
  EXPECT_EQ(after_first.fragments[0].deletion_bitmap[1], 1u << 1);
  EXPECT_FALSE(store.has(33));
  EXPECT_FALSE(store.get(33));
  EXPECT_EQ(after_first.vector_to_node.count(33), 0u);
  EXPECT_EQ(after_first.vector_locations.count(33), 0u);
  EXPECT_EQ(after_first.node_to_vector.count(33), 0u);
  store.remove(33);
  store.remove(12345);
  EXPECT_EQ(store.manifest(), after_first);
  EXPECT_EQ(store.manifest().fragments[0].row_groups[8].count, 4u) << "values stay where they are";
  EXPECT_TRUE(store.has(32));
  expect_invariants(store);
}

TEST(VectorStoreTest, SealsFragmentsAtTheConfiguredSizes) {
  struct Row {
    uint64_t row_group, target, inserts;
    uint64_t fragments, last_fragment_vectors, last_row_groups;
  };
  const Row rows[] = {
      {4, 10, 10, 2, 0, 0},     // the insert that fills a fragment seals it at once
      {4, 10, 11, 2, 1, 1},     // the next lands in fragment 1 at local index 0
      {4, 10, 25, 3, 5, 2},
      {3, 7, 7, 2, 0, 0},
      {1, 3, 7, 3, 1, 1},
      {5, 0, 3, 4, 0, 0},       // a target of 0 seals every fragment after one vector
      {0, 5, 6, 2, 1, 1},       // row_group_size 0 is taken as 1
  };
  for (const Row& r : rows) {
    VectorStore store(config(2, r.row_group, r.target));
    for (uint64_t i = 0; i < r.inserts; ++i) ASSERT_TRUE(store.insert(i, std::vector<float>{1, float(i)}).ok());
    const VectorManifest& m = store.manifest();
    ASSERT_EQ(m.fragments.size(), r.fragments) << r.row_group << "/" << r.target << "/" << r.inserts;
    EXPECT_EQ(m.fragments.back().total_vectors, r.last_fragment_vectors);
    EXPECT_EQ(m.fragments.back().row_groups.size(), r.last_row_groups);
    for (uint64_t i = 0; i < r.inserts; ++i) EXPECT_EQ((*store.get(i))[1], float(i));
    expect_invariants(store);
  }
}

TEST(VectorStoreTest, EngineSettings) {
  VectorStoreConfig c;  // 1024 per row group, sealed at 100000, normalised
  c.dimensions = 2;
  VectorStore store(c);
  for (NodeId n = 0; n < 100001; ++n) ASSERT_TRUE(store.insert(n, std::vector<float>{1, float(n)}).ok());
  const VectorManifest& m = store.manifest();
  EXPECT_EQ(m.vector_locations.at(1024), (VectorLocation{0, 1024}));
  EXPECT_EQ(m.fragments[0].row_groups[1].id, 1u);
  EXPECT_EQ(m.fragments[0].state, FragmentState::Sealed);
  EXPECT_EQ(m.fragments[0].total_vectors, 100000u);
  EXPECT_EQ(m.vector_locations.at(100000), (VectorLocation{1, 0}));
  // Deletions never free room.
  store.remove(5);
  EXPECT_EQ(store.manifest().fragments[0].total_vectors, 100000u);
  expect_invariants(store);
}

TEST(VectorStoreTest, RandomOperationsKeepTheInvariants) {
  std::mt19937 gen(7);
  VectorStore store(config(3, 5, 17, true));
  std::vector<std::vector<float>> latest(50);
  for (int step = 0; step < 2000; ++step) {
    const NodeId node = gen() % 50;
    if (gen() % 3 == 0) {
      if (auto id = store.vector_of(node)) store.remove(*id);
      latest[node].clear();
    } else {
      std::vector<float> v = {float(gen() % 7) - 3, float(step), 1};
      ASSERT_TRUE(store.insert(node, v).ok());
      latest[node] = v;
    }
  }
  expect_invariants(store);
  for (NodeId n = 0; n < 50; ++n) {
    EXPECT_EQ(store.has(n), !latest[n].empty());
    if (latest[n].empty()) continue;
    std::vector<float> want = latest[n];
    float norm = std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]);
    auto got = store.get(n);
    ASSERT_TRUE(got);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((*got)[i], want[i] / norm, 1e-6f);
  }
}

}  // namespace
}  // namespace tovik
