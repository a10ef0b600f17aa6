// The engines behind one small test interface, so that a typed suite runs the same cases on every
// layout. A configuration (SingleFile, MultiFile, MultiFileMvcc) supplies, as static members:
//   Db, Options, kName, options()     the engine, its open options and the default ones here
//   open(dir, name, read_only[, o])   a database named `name` inside `dir`, opened or created
//   write(db, fn)                     fn(writer) inside one committed transaction; the writer is
//                                     the single-file engine itself, or a directory's transaction
//   begin(db)                         a read-write transaction for a suite to drive by hand: its
//                                     writer(), commit() and rollback()
//   kReadsOwnWrites                   whether reads see the open transaction's writes (the single
//                                     file applies each write at once, a directory at commit)
//   fold(db)                          everything into a snapshot (checkpoint / optimise), so later
//                                     writes are deltas over it
//   define_etype(db, name)            a definition in a committed transaction of its own
//   has_open_transaction(db)          whether a read-write transaction is open
//   hold_transaction(db)              a read-write transaction, open until the result goes
// EngineUnderTest<Config> is one open database of a configuration in its own temporary directory,
// for suites that need one per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"
#include "single_file_fixture.h"

namespace tovik::testing {

struct SingleFile {
  using Db = SingleFileDb;
  using Options = SingleFileOpenOptions;
  static constexpr const char* kName = "SingleFile";
  static Options options() { return testing::options(); }

  static std::unique_ptr<Db> open(const TempDir& dir, const char* name, bool read_only, Options o = options()) {
    o.read_only = read_only;
    return open_ok(dir.file(std::string(name) + ".tovik"), o);
  }
  // The writer is the engine itself, inside begin/commit.
  template <class Fn>
  static void write(Db& db, Fn&& fn) {
    ASSERT_TRUE(db.begin(false).ok());
    fn(db);
    ASSERT_TRUE(db.commit().ok());
  }
  static constexpr bool kReadsOwnWrites = true;
  struct Tx {
    Db& db;
    Db& writer() { return db; }
    Status commit() { return db.commit(); }
    Status rollback() { return db.rollback(); }
  };
  static std::optional<Tx> begin(Db& db) {
    auto r = db.begin(false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return std::nullopt;
    return std::optional<Tx>(std::in_place, Tx{db});
  }
  static void fold(Db& db) { ASSERT_TRUE(db.checkpoint().ok()); }
  static DbResult<ETypeId> define_etype(Db& db, std::string_view name) {
    EXPECT_TRUE(db.begin(false).ok());
    auto id = db.define_etype(name);
    EXPECT_TRUE(db.commit().ok());
    return id;
  }
  static bool has_open_transaction(const Db& db) { return db.has_transaction(); }
  struct Held {
    Db& db;
    ~Held() { EXPECT_TRUE(db.rollback().ok()); }
  };
  static Held hold_transaction(Db& db) {
    EXPECT_TRUE(db.begin(false).ok());
    return Held{db};
  }
};

template <bool kMvcc>
struct MultiFileLayout {
  using Db = MultiFileDb;
  using Options = MultiFileOpenOptions;
  static Options options() {
    Options o;
    o.mvcc = kMvcc;
    return o;
  }

  static std::unique_ptr<Db> open(const TempDir& dir, const char* name, bool read_only, Options o = options()) {
    o.read_only = read_only;
    auto r = MultiFileDb::open(dir.file(name), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // The writer is a transaction handle, committed at the end.
  template <class Fn>
  static void write(Db& db, Fn&& fn) {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    fn(*tx);
    ASSERT_TRUE(db.commit(*tx).ok());
  }
  static constexpr bool kReadsOwnWrites = false;
  struct Tx {
    Db& db;
    MultiFileTx tx;
    MultiFileTx& writer() { return tx; }
    Status commit() { return db.commit(tx); }
    Status rollback() { return db.rollback(tx); }
  };
  static std::optional<Tx> begin(Db& db) {
    auto r = db.begin();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return std::nullopt;
    return std::optional<Tx>(std::in_place, Tx{db, std::move(*r)});
  }
  static void fold(Db& db) { ASSERT_TRUE(db.optimize().ok()); }
  static DbResult<ETypeId> define_etype(Db& db, std::string_view name) {
    auto tx = db.begin();
    EXPECT_TRUE(tx.ok());
    auto id = tx->define_etype(name);
    EXPECT_TRUE(db.commit(*tx).ok());
    return id;
  }
  // Without MVCC one read-write transaction at a time: a begin that succeeds means none was open.
  // With MVCC the transaction manager counts them.
  static bool has_open_transaction(Db& db) {
    if (auto m = db.mvcc_stats()) return m->active_transactions > 0;
    auto tx = db.begin();
    if (!tx.ok()) return true;
    EXPECT_TRUE(db.rollback(*tx).ok());
    return false;
  }
  struct Held {
    Db& db;
    std::optional<MultiFileTx> tx;
    ~Held() {
      if (tx) {
        EXPECT_TRUE(db.rollback(*tx).ok());
      }
    }
  };
  static std::optional<MultiFileTx> begun(Db& db) {
    auto tx = db.begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return std::nullopt;
    return std::optional<MultiFileTx>(std::move(*tx));
  }
  static Held hold_transaction(Db& db) { return Held{db, begun(db)}; }
};

struct MultiFile : MultiFileLayout<false> {
  static constexpr const char* kName = "MultiFile";
};

struct MultiFileMvcc : MultiFileLayout<true> {
  static constexpr const char* kName = "MultiFileMvcc";
};

template <class Config>
struct EngineUnderTest {
  static constexpr const char* kName = Config::kName;
  TempDir dir;
  std::unique_ptr<typename Config::Db> db = Config::open(dir, "db", false);

  template <class Fn>
  void write(Fn&& fn) {
    Config::write(*db, std::forward<Fn>(fn));
  }
  void fold() { Config::fold(*db); }
  const typename Config::Db& reader() const { return *db; }
};

// Test names of a typed suite over configurations or engines under test: their kName.
struct ConfigNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

// Creates a node with an optional key and checks that it succeeded.
template <class W>
NodeId make_node(W& w, std::optional<std::string> key = std::nullopt) {
  auto id = w.create_node(key ? std::optional<std::string_view>(*key) : std::nullopt);
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : 0;
}

}  // namespace tovik::testing
