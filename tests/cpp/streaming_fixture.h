// The two engines behind one small interface, so that the streaming and pagination tests run the
// same cases on a single-file and a multi-file database: `write` runs a function on the engine's
// writer (the single-file engine itself, or a multi-file transaction) and commits, `fold` moves
// everything into a snapshot so that later writes are deltas over it, and `reader` is the engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/single_file/db.h"
#include "graph/db.h"
#include "single_file_fixture.h"

namespace tovik::testing {

struct SingleFileEngine {
  static constexpr const char* kName = "single-file";
  TempDir dir;
  std::unique_ptr<SingleFileDb> db = open_ok(dir.file());

  template <class Fn>
  void write(Fn&& fn) {
    ASSERT_TRUE(db->begin(false).ok());
    fn(*db);
    ASSERT_TRUE(db->commit().ok());
  }
  void fold() { ASSERT_TRUE(db->checkpoint().ok()); }
  const SingleFileDb& reader() const { return *db; }
};

struct MultiFileEngine {
  static constexpr const char* kName = "multi-file";
  TempDir dir;
  std::unique_ptr<MultiFileDb> db = open();

  std::unique_ptr<MultiFileDb> open() {
    auto r = MultiFileDb::open(dir.path(), MultiFileOpenOptions{});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  template <class Fn>
  void write(Fn&& fn) {
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    fn(*tx);
    ASSERT_TRUE(db->commit(*tx).ok());
  }
  void fold() { ASSERT_TRUE(db->optimize().ok()); }
  const MultiFileDb& reader() const { return *db; }
};

// Creates a node with an optional key and checks that it succeeded.
template <class W>
NodeId make_node(W& w, std::optional<std::string> key = std::nullopt) {
  auto id = w.create_node(key ? std::optional<std::string_view>(*key) : std::nullopt);
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : 0;
}

}  // namespace tovik::testing
