// The layouts behind one small test interface, so that a typed suite runs the same cases on every
// layout. A configuration (SingleFile, MultiFile, MultiFileMvcc) supplies the engine and how to
// open it:
//   Db, Options, kName, options()     the engine, its open options and the default ones here
//   open(dir, name, read_only[, o])   a database named `name` inside `dir`, opened or created
//   kReadsOwnWrites                   whether reads see the open transaction's writes (the single
//                                     file applies each write at once, a directory at commit)
// and inherits from EngineConfig the rest, written once against the engine concept
// (engine/common/engine.h):
//   write(db, fn)                     fn(tx) inside one committed transaction; tx is the engine's
//                                     transaction handle
//   begin(db)                         a read-write transaction for a suite to drive by hand: its
//                                     writer(), commit() and rollback()
//   fold(db)                          everything into a snapshot (the engine's fold), so later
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

template <class E>
struct EngineConfig {
  template <class Fn>
  static void write(E& db, Fn&& fn) {
    auto tx = db.begin(TxMode::ReadWrite);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    fn(*tx);
    ASSERT_TRUE(db.commit(*tx).ok());
  }
  struct Tx {
    E& db;
    typename E::Tx tx;
    typename E::Tx& writer() { return tx; }
    Status commit() { return db.commit(tx); }
    Status rollback() { return db.rollback(tx); }
  };
  static std::optional<Tx> begin(E& db) {
    auto r = db.begin(TxMode::ReadWrite);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return std::nullopt;
    return std::optional<Tx>(std::in_place, Tx{db, std::move(*r)});
  }
  static void fold(E& db) { ASSERT_TRUE(db.fold().ok()); }
  static DbResult<ETypeId> define_etype(E& db, std::string_view name) {
    auto tx = db.begin(TxMode::ReadWrite);
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return db_err(std::move(tx).error());
    auto id = tx->define_etype(name);
    EXPECT_TRUE(db.commit(*tx).ok());
    return id;
  }
  // With MVCC the transaction manager counts them. Otherwise one read-write transaction is open at
  // a time: a begin that succeeds means none was.
  static bool has_open_transaction(E& db) {
    if (auto m = db.mvcc_stats()) return m->active_transactions > 0;
    auto tx = db.begin(TxMode::ReadWrite);
    if (!tx.ok()) return true;
    EXPECT_TRUE(db.rollback(*tx).ok());
    return false;
  }
  struct Held {
    E& db;
    std::optional<typename E::Tx> tx;
    ~Held() {
      if (tx) {
        EXPECT_TRUE(db.rollback(*tx).ok());
      }
    }
  };
  static Held hold_transaction(E& db) {
    auto tx = db.begin(TxMode::ReadWrite);
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return Held{db, std::nullopt};
    return Held{db, std::optional<typename E::Tx>(std::move(*tx))};
  }
};

struct SingleFile : EngineConfig<SingleFileDb> {
  using Db = SingleFileDb;
  using Options = SingleFileOpenOptions;
  static constexpr const char* kName = "SingleFile";
  static Options options() { return testing::options(); }

  static std::unique_ptr<Db> open(const TempDir& dir, const char* name, bool read_only, Options o = options()) {
    o.read_only = read_only;
    return open_ok(dir.file(std::string(name) + ".tovik"), o);
  }
  static constexpr bool kReadsOwnWrites = true;
};

template <bool kMvcc>
struct MultiFileLayout : EngineConfig<MultiFileDb> {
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
  static constexpr bool kReadsOwnWrites = false;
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
