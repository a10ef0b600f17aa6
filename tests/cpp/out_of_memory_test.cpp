// Memory running out inside a fold, at every allocation it makes: the k-th allocation from the
// start of a checkpoint or optimise fails (this binary replaces the global operator new), for
// every k until the fold gets through. Each failed fold must end as an exception or an error
// value, never by ending the process, and leave the engine as it was: every read answers as
// before, the next fold succeeds, and the database reopens with the same content.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <sstream>
#include <type_traits>

#include "engine/multi_file/db.h"
#include "single_file_fixture.h"

namespace {
// Allocations left before one fails (counted across all threads; 0 = never fail).
std::atomic<int64_t> g_fail_countdown{0};

void* allocate(std::size_t n) {
  int64_t left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) throw std::bad_alloc();
      break;
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tovik {
namespace {

using namespace tovik::testing;

constexpr int kNodes = 12;

// Everything a reader sees of the graph the tests write.
template <class View>
std::string dump(const View& view) {
  std::ostringstream o;
  std::vector<NodeId> ids = view.list_nodes();
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    o << id << ' ' << view.get_node_key(id).value_or("-");
    if (auto p = view.get_node_prop(id, 1)) o << " p=" << prop_text(*p);
    auto out = view.get_out_edges(id);
    std::sort(out.begin(), out.end());
    for (auto [t, n] : out) o << " ->" << t << ':' << n;
    o << '\n';
  }
  return o.str();
}

struct Attempt {
  bool ok = false;     // the fold succeeded
  bool fired = false;  // its k-th allocation was reached (and failed)
};

// Runs `fold` with its k-th allocation failing (allocations of other threads count too: the
// pool's workers take part in a fold).
template <class Fold>
Attempt fold_failing_at(int64_t k, Fold&& fold) {
  Attempt a;
  g_fail_countdown = k;
  try {
    a.ok = fold().ok();
  } catch (const std::bad_alloc&) {
  }
  a.fired = g_fail_countdown.load() == 0;
  g_fail_countdown = 0;
  return a;
}

// Calls attempt(k) for k = 1, 2, … until a fold gets through without its k-th allocation being
// reached; returns how many folds failed.
template <class F>
int sweep(F&& attempt) {
  int failed = 0;
  for (int64_t k = 1; k < 1000000; ++k) {
    const Attempt a = attempt(k);
    if (!a.ok) {
      EXPECT_TRUE(a.fired) << "the fold failed at allocation " << k << " without an allocation failing";
      ++failed;
    }
    if (a.ok && !a.fired) break;
    if (::testing::Test::HasFailure()) break;
  }
  return failed;
}

template <class Db>
void fill(Db& db) {
  for (int i = 0; i < kNodes; ++i) {
    auto body = [&](auto&& tx) -> Status {
      TOVIK_ASSIGN_OR_RETURN(NodeId n, tx.create_node("n" + std::to_string(i)));
      TOVIK_TRY(tx.set_node_prop(n, 1, PropValue::integer(i)));
      if (i > 0) TOVIK_TRY(tx.add_edge(n - 1, 1, n));
      return {};
    };
    if constexpr (std::is_same_v<Db, SingleFileDb>) {
      ASSERT_TRUE(db.begin(TxMode::ReadWrite).ok());
      ASSERT_TRUE(body(db.current_tx()).ok());
      ASSERT_TRUE(db.commit(db.current_tx()).ok());
    } else {
      auto tx = db.begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(body(*tx).ok());
      ASSERT_TRUE(db.commit(*tx).ok());
    }
  }
}

// Every attempt folds a fresh copy of one database: a fold that gets through leaves nothing to
// fold, and a failed one must have left the copy as it was, which the next open shows.
TEST(OutOfMemoryTest, DirectoryOptimiseFailsAtEveryAllocationAndKeepsItsState) {
  for (bool mvcc : {false, true}) {
    TempDir dir;
    const std::string source = dir.at("source");
    MultiFileOpenOptions o;
    o.mvcc = mvcc;
    auto open = [&](const std::string& path) {
      auto opened = MultiFileDb::open(path, o);
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      return opened.ok() ? std::move(opened).value() : nullptr;
    };
    std::string expected;
    {
      std::filesystem::create_directory(source);
      auto db = open(source);
      ASSERT_TRUE(db);
      fill(*db);
      expected = dump(db->read());
      ASSERT_TRUE(db->close().ok());
    }
    const int failed = sweep([&](int64_t k) {
      TempDir scratch;
      const std::string copy = scratch.at("db");
      std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
      auto db = open(copy);
      if (!db) return Attempt{true, false};
      const Attempt a = fold_failing_at(k, [&] { return db->optimize(); });
      EXPECT_EQ(dump(db->read()), expected) << "mvcc=" << mvcc << ", allocation " << k;
      (void)db->close();
      db.reset();
      db = open(copy);
      if (db) EXPECT_EQ(dump(db->read()), expected) << "reopened; mvcc=" << mvcc << ", allocation " << k;
      if (db) EXPECT_TRUE(db->optimize().ok()) << "mvcc=" << mvcc << ", allocation " << k;
      return a;
    });
    EXPECT_GT(failed, 100) << "mvcc=" << mvcc;
  }
}

TEST(OutOfMemoryTest, SingleFileCheckpointFailsAtEveryAllocationAndKeepsItsState) {
  for (bool background : {false, true}) {
    TempDir dir;
    const std::string source = dir.file();
    std::string expected;
    {
      auto db = open_ok(source);
      ASSERT_TRUE(db);
      fill(*db);
      expected = dump(db->read());
      ASSERT_TRUE(db->close().ok());
    }
    const int failed = sweep([&](int64_t k) {
      TempDir scratch;
      const std::string copy = scratch.file();
      std::filesystem::copy_file(source, copy);
      auto db = open_ok(copy);
      if (!db) return Attempt{true, false};
      const Attempt a =
          fold_failing_at(k, [&] { return background ? db->background_checkpoint() : db->checkpoint(); });
      EXPECT_EQ(dump(db->read()), expected) << "background=" << background << ", allocation " << k;
      EXPECT_FALSE(db->is_checkpoint_running()) << "background=" << background << ", allocation " << k;
      (void)db->close();
      db.reset();
      db = open_ok(copy);
      if (db) EXPECT_EQ(dump(db->read()), expected) << "reopened; background=" << background << ", allocation " << k;
      if (db) EXPECT_TRUE(db->optimize(SingleFileDb::OptimizeOptions()).ok()) << "allocation " << k;
      return a;
    });
    EXPECT_GT(failed, 100) << "background=" << background;
  }
}

// A property value copied (or assigned) when memory runs out throws and leaves nothing behind: a
// commit copies values for its versions, a read for its answer.
TEST(OutOfMemoryTest, APropertyValueCopyThatRunsOutOfMemoryThrows) {
  for (const PropValue& value : {PropValue::string(std::string(100, 'x')), PropValue::vector({1.0f, 2.0f})}) {
    g_fail_countdown = 1;
    EXPECT_THROW({ PropValue copy(value); }, std::bad_alloc);
    PropValue target = PropValue::integer(7);
    g_fail_countdown = 1;
    EXPECT_THROW(target = value, std::bad_alloc);
    g_fail_countdown = 0;
    EXPECT_EQ(target, PropValue::integer(7));
    target = value;
    EXPECT_EQ(target, value);
  }
}

}  // namespace
}  // namespace tovik
