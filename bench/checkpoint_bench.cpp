// Checkpoints under a bulk load, against baselines measured in the same run on the same disk:
//   1. 1M nodes (a key, an integer and a string property, an edge to the previous node) loaded in
//      transactions of 1000 with auto_checkpoint on and checkpoint_threshold 0.5, against the same
//      load into a WAL large enough to need no checkpoint;
//   2. each automatic checkpoint's time against the snapshot it wrote, and against one write plus
//      fsync of the same number of bytes to a fresh file (the floor for getting them durable).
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
#include "core/single_file/db.h"
#include "util/platform.h"

using namespace tovik;
using namespace tovik::bench;

namespace {

constexpr int kPerTransaction = 1000;
constexpr uint64_t kWalSize = 16ull << 20;

// One pwrite of `bytes` bytes and an fsync, to a fresh file.
double raw_write_seconds(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/raw_write.bin";
  std::filesystem::remove(path);
  auto fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  check(fd, "open raw file");
  std::vector<uint8_t> data(bytes, 0x5A);
  const auto t0 = Clock::now();
  check(pwrite_full(fd->get(), data.data(), data.size(), 0), "pwrite");
  check(full_sync(fd->get()), "fsync");
  const double s = seconds_since(t0);
  std::filesystem::remove(path);
  return s;
}

struct Checkpoint {
  uint64_t snapshot_bytes;
  double seconds;
};

struct LoadResult {
  double seconds = 0;
  std::vector<Checkpoint> checkpoints;
  double median_commit = 0;
  uint64_t file_bytes = 0;
};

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
  const PropKeyId score = db.get_or_create_propkey("score");
  const PropKeyId name = db.get_or_create_propkey("name");
  const ETypeId next = db.get_or_create_etype("NEXT");
  LoadResult r;
  std::vector<double> commit_seconds;
  std::vector<std::pair<uint64_t, double>> checkpoint_commits;  // (snapshot bytes, commit seconds)
  const auto t0 = Clock::now();
  NodeId prev = 0;
  for (int done = 0; done < nodes; done += kPerTransaction) {
    check(db.begin(false), "begin");
    for (int i = done; i < std::min(nodes, done + kPerTransaction); ++i) {
      auto id = db.create_node("node-" + std::to_string(i));
      check(id, "create_node");
      check(db.set_node_prop(*id, score, PropValue::integer(i)), "set score");
      check(db.set_node_prop(*id, name, PropValue::string("name of node " + std::to_string(i))), "set name");
      if (prev) check(db.add_edge(prev, next, *id), "add_edge");
      prev = *id;
    }
    const uint64_t gen = db.header().snapshot_gen;
    const auto c0 = Clock::now();
    check(db.commit(), "commit");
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
  check(db.close(), "close");
  r.file_bytes = std::filesystem::file_size(path);
  opened->reset();
  std::filesystem::remove(path);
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
  return 0;
}
