// Checkpoints under a bulk load, against baselines measured in the same run on the same disk:
//   1. 1M nodes (a key, an integer and a string property, an edge to the previous node) loaded in
//      transactions of 1000 with auto_checkpoint on and checkpoint_threshold 0.5, against the same
//      load into a WAL large enough to need no checkpoint;
//   2. each automatic checkpoint's time against the snapshot it wrote, and against one write plus
//      fsync of the same number of bytes to a fresh file (the floor for getting them durable);
//   3. optimise of a directory database (plain and with MVCC) holding the same load, once over the
//      whole load (delta only) and once more after a tenth of the nodes changed and a tenth more
//      created (snapshot and delta merged), each against the same raw write + fsync of its
//      snapshot's bytes and against the single file's explicit checkpoint of the whole load.
// Usage: checkpoint_bench [directory] [nodes]   (defaults: the current directory, 1000000)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/multi_file/db.h"
#include "engine/multi_file/file_names.h"
#include "engine/single_file/db.h"
#include "util/platform.h"

using namespace tovik;
using namespace tovik::bench;

namespace {

constexpr int kPerTransaction = 1000;
constexpr uint64_t kWalSize = 16ull << 20;

struct Checkpoint {
  uint64_t snapshot_bytes;
  double seconds;
};

struct LoadResult {
  double seconds = 0;
  std::vector<Checkpoint> checkpoints;
  double median_commit = 0;
  uint64_t file_bytes = 0;
  // Without automatic checkpoints: one explicit checkpoint of the whole load, after it.
  Checkpoint final_checkpoint{0, 0};
};

// The names every load uses.
struct LoadNames {
  PropKeyId score;
  PropKeyId name;
  ETypeId next;
  template <class Db>
  static LoadNames of(Db& db) {
    return {*db.get_or_create_propkey("score"), *db.get_or_create_propkey("name"), *db.get_or_create_etype("NEXT")};
  }
};

// One node of the load: a key, an integer and a string property, and an edge from the node before
// it (none for the first). `w` writes: the single-file engine itself, or a directory transaction.
template <class W>
NodeId load_node(W& w, const LoadNames& n, int i, NodeId prev) {
  auto id = w.create_node("node-" + std::to_string(i));
  check(id, "create_node");
  check(w.set_node_prop(*id, n.score, PropValue::integer(i)), "set score");
  check(w.set_node_prop(*id, n.name, PropValue::string("name of node " + std::to_string(i))), "set name");
  if (prev) check(w.add_edge(prev, n.next, *id), "add_edge");
  return *id;
}

LoadResult load(const std::string& dir, int nodes, bool auto_checkpoint) {
  const std::string path = dir + "/bulk.tovik";
  std::filesystem::remove(path);
  SingleFileOpenOptions o;
  o.auto_checkpoint = auto_checkpoint;
  o.checkpoint_threshold = 0.5;
  // Without checkpoints the ring must hold the whole load (about 230 bytes of WAL per node, and the
  // primary region is three quarters of the area).
  o.wal_size = auto_checkpoint ? kWalSize : (uint64_t(nodes) * 400 + (64u << 20)) / 4096 * 4096;
  auto opened = SingleFileDb::open(path, o);
  check(opened, "open");
  SingleFileDb& db = **opened;
  const LoadNames names = LoadNames::of(db);
  LoadResult r;
  std::vector<double> commit_seconds;
  std::vector<std::pair<uint64_t, double>> checkpoint_commits;  // (snapshot bytes, commit seconds)
  const auto t0 = Clock::now();
  NodeId prev = 0;
  for (int done = 0; done < nodes; done += kPerTransaction) {
    auto tx = db.begin(TxMode::ReadWrite);
    check(tx, "begin");
    for (int i = done; i < std::min(nodes, done + kPerTransaction); ++i) prev = load_node(*tx, names, i, prev);
    const uint64_t gen = db.header().snapshot_gen;
    const auto c0 = Clock::now();
    check(db.commit(*tx), "commit");
    const double c = seconds_since(c0);
    const DbHeader h = db.header();
    if (h.snapshot_gen != gen) checkpoint_commits.emplace_back(h.snapshot_page_count * h.page_size, c);
    else commit_seconds.push_back(c);
  }
  r.seconds = seconds_since(t0);
  std::sort(commit_seconds.begin(), commit_seconds.end());
  r.median_commit = commit_seconds.empty() ? 0 : commit_seconds[commit_seconds.size() / 2];
  for (auto [bytes, c] : checkpoint_commits) r.checkpoints.push_back({bytes, std::max(0.0, c - r.median_commit)});
  if (db.count_nodes() != uint64_t(nodes)) die("node count");
  if (!auto_checkpoint) {
    const auto c0 = Clock::now();
    check(db.checkpoint(), "checkpoint");
    const double c = seconds_since(c0);
    const DbHeader h = db.header();
    r.final_checkpoint = {h.snapshot_page_count * h.page_size, c};
  }
  check(db.close(), "close");
  r.file_bytes = std::filesystem::file_size(path);
  opened->reset();
  std::filesystem::remove(path);
  return r;
}

// The same load into a directory database (every directory commit is synced), then two optimises.
struct DirectoryResult {
  double load_seconds = 0;
  Checkpoint whole;    // the first optimise: the whole load, from the delta alone
  Checkpoint changed;  // the second: a tenth of the nodes changed and a tenth more created
};

uint64_t snapshot_file_bytes(const std::string& path, const MultiFileDb& db) {
  return std::filesystem::file_size(path + "/snapshots/" + snapshot_filename(db.manifest().active_snapshot_gen));
}

DirectoryResult load_directory(const std::string& dir, int nodes, bool mvcc) {
  const std::string path = dir + (mvcc ? "/bulk-mvcc.dir" : "/bulk.dir");
  std::filesystem::remove_all(path);
  MultiFileOpenOptions o;
  o.mvcc = mvcc;
  auto opened = MultiFileDb::open(path, o);
  check(opened, "open directory");
  MultiFileDb& db = **opened;
  const LoadNames names = LoadNames::of(db);
  DirectoryResult r;
  const auto t0 = Clock::now();
  NodeId prev = 0;
  for (int done = 0; done < nodes; done += kPerTransaction) {
    auto tx = db.begin();
    check(tx, "begin");
    for (int i = done; i < std::min(nodes, done + kPerTransaction); ++i) prev = load_node(*tx, names, i, prev);
    check(db.commit(*tx), "commit");
  }
  r.load_seconds = seconds_since(t0);
  auto c0 = Clock::now();
  check(db.optimize(), "optimize");
  r.whole = {snapshot_file_bytes(path, db), seconds_since(c0)};

  // Every tenth node gets a new score; a tenth more nodes are created, each with an edge from the
  // node ten before it, so the second optimise merges changes into snapshot nodes as well as adds.
  const int more = std::max(1, nodes / 10);
  for (int done = 0; done < more; done += kPerTransaction) {
    auto tx = db.begin();
    check(tx, "begin");
    for (int i = done; i < std::min(more, done + kPerTransaction); ++i) {
      const NodeId old = NodeId(i) * 10 % NodeId(nodes) + 1;
      check(tx->set_node_prop(old, names.score, PropValue::integer(-i)), "change score");
      auto id = tx->create_node("more-" + std::to_string(i));
      check(id, "create_node");
      check(tx->set_node_prop(*id, names.score, PropValue::integer(i)), "set score");
      check(tx->add_edge(old, names.next, *id), "add_edge");
    }
    check(db.commit(*tx), "commit");
  }
  c0 = Clock::now();
  check(db.optimize(), "optimize");
  r.changed = {snapshot_file_bytes(path, db), seconds_since(c0)};
  if (db.count_nodes() != uint64_t(nodes + more)) die("directory node count");
  check(db.close(), "close");
  opened->reset();
  std::filesystem::remove_all(path);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 1000000;

  const LoadResult plain = load(dir, nodes, false);
  const LoadResult ck = load(dir, nodes, true);

  double checkpoint_total = 0;
  for (const Checkpoint& c : ck.checkpoints) checkpoint_total += c.seconds;
  std::printf("bulk load: %d nodes (key, 2 properties, 1 edge each), %d per transaction, sync full\n", nodes,
              kPerTransaction);
  std::printf("  without checkpoints (WAL holds everything): %.2f s, %.0f nodes/s\n", plain.seconds,
              nodes / plain.seconds);
  std::printf("  auto_checkpoint, threshold 0.5, WAL %llu MiB:  %.2f s, %.0f nodes/s (%.2fx of the load without)\n",
              static_cast<unsigned long long>(kWalSize >> 20), ck.seconds, nodes / ck.seconds,
              plain.seconds / ck.seconds);
  std::printf("  %zu checkpoints, %.2f s in total (%.0f%% of the load); final file %.1f MiB\n", ck.checkpoints.size(),
              checkpoint_total, 100.0 * checkpoint_total / ck.seconds, ck.file_bytes / 1048576.0);
  std::printf("\n%12s %12s %12s %14s %16s\n", "snapshot MiB", "checkpoint s", "MiB/s", "raw write+sync s",
              "checkpoint / raw");
  // Every checkpoint when there are few, else a spread of them.
  const size_t n = ck.checkpoints.size();
  const size_t step = n <= 10 ? 1 : n / 8;
  for (size_t i = 0; i < n; i += step) {
    const Checkpoint& c = ck.checkpoints[i];
    const double raw = raw_write_seconds(dir, c.snapshot_bytes);
    std::printf("%12.1f %12.3f %12.1f %14.3f %16.1f\n", c.snapshot_bytes / 1048576.0, c.seconds,
                c.snapshot_bytes / 1048576.0 / c.seconds, raw, c.seconds / raw);
    if (i + step >= n && i != n - 1) i = n - 1 - step;  // always show the last one
  }

  // Directory optimise, each figure against the raw write of its bytes and against the single
  // file's one checkpoint of the same whole load (from the load without automatic checkpoints).
  const Checkpoint& sf = plain.final_checkpoint;
  const double sf_raw = raw_write_seconds(dir, sf.snapshot_bytes);
  std::printf("\noptimise of a directory holding the same load (each commit synced)\n");
  std::printf("%-38s %12s %10s %10s %14s %10s %14s\n", "", "snapshot MiB", "seconds", "MiB/s", "raw write+sync s",
              "/ raw", "/ file ckpt");
  auto row = [&](const char* what, const Checkpoint& c, double raw) {
    std::printf("%-38s %12.1f %10.3f %10.1f %14.3f %10.1f %14.2f\n", what, c.snapshot_bytes / 1048576.0, c.seconds,
                c.snapshot_bytes / 1048576.0 / c.seconds, raw, c.seconds / raw, c.seconds / sf.seconds);
  };
  row("single file: checkpoint, whole load", sf, sf_raw);
  for (bool mvcc : {false, true}) {
    const DirectoryResult d = load_directory(dir, nodes, mvcc);
    std::printf("%s load: %.2f s, %.0f nodes/s\n", mvcc ? "directory with MVCC" : "directory", d.load_seconds,
                nodes / d.load_seconds);
    row(mvcc ? "mvcc: optimise, whole load" : "directory: optimise, whole load", d.whole,
        raw_write_seconds(dir, d.whole.snapshot_bytes));
    row(mvcc ? "mvcc: optimise, +10% changed/new" : "directory: optimise, +10% changed/new", d.changed,
        raw_write_seconds(dir, d.changed.snapshot_bytes));
  }
  return 0;
}
