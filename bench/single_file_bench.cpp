// Single-file engine throughput, against baselines measured in the same run on the same disk:
//   1. single-row commits per second in each sync mode, against raw fdatasync of a 4 KiB append;
//   2. 1M node creations with one property each, in transactions of 10 000, against the cost of
//      encoding the same WAL records alone.
// Usage: single_file_bench [directory]   (default: the current directory)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/single_file/db.h"
#include "storage/wal/record.h"
#include "util/platform.h"

using namespace tovik;
using namespace tovik::bench;

namespace {

// Appends 4 KiB and forces it to disk with fdatasync, `n` times.
double raw_sync_per_second(const std::string& dir, int n) {
  const std::string path = dir + "/raw_sync.bin";
  std::filesystem::remove(path);
  auto fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  check(fd, "open raw file");
  std::vector<uint8_t> page(4096, 0x5A);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    check(pwrite_full(fd->get(), page.data(), page.size(), static_cast<uint64_t>(i) * page.size()), "pwrite");
    check(data_sync(fd->get()), "fdatasync");
  }
  const double s = seconds_since(t0);
  std::filesystem::remove(path);
  return n / s;
}

double commits_per_second(const std::string& dir, SyncMode mode, int n) {
  const std::string path = dir + "/commits.tovik";
  std::filesystem::remove(path);
  SingleFileOpenOptions o;
  o.sync_mode = mode;
  o.wal_size = 64ull << 20;  // room for every commit of the run without a checkpoint
  auto db = SingleFileDb::open(path, o);
  check(db, "open");
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto tx = (*db)->begin(TxMode::ReadWrite);
    check(tx, "begin");
    auto id = tx->create_node(std::nullopt);
    check(id, "create_node");
    check(tx->set_node_prop(*id, 1, PropValue::integer(i)), "set_node_prop");
    check((*db)->commit(*tx), "commit");
  }
  const double s = seconds_since(t0);
  check((*db)->close(), "close");
  db->reset();
  std::filesystem::remove(path);
  return n / s;
}

struct BulkResult {
  double nodes_per_second;
  double encode_only_per_second;
  bool checkpointed;
};

BulkResult bulk_load(const std::string& dir, uint64_t total, uint64_t batch) {
  const std::string path = dir + "/bulk.tovik";
  std::filesystem::remove(path);
  // One transaction of `batch` creations with one property: BEGIN, batch x (40 + 48) bytes, COMMIT.
  const uint64_t one_tx = 48 + batch * 88;
  SingleFileOpenOptions o;
  o.sync_mode = SyncMode::Full;
  o.wal_size = (one_tx * 4 / 3 + (1 << 20)) & ~uint64_t{4095};
  bool checkpointed = true;
  {
    auto probe = SingleFileDb::open(path, o);
    check(probe, "open");
    if (!(*probe)->checkpoint().ok()) checkpointed = false;
  }
  std::filesystem::remove(path);
  if (!checkpointed) {
    // Without checkpoints the ring has to hold the whole load.
    o.wal_size = ((total / batch + 1) * one_tx * 4 / 3 + (1 << 20)) & ~uint64_t{4095};
  }
  auto db = SingleFileDb::open(path, o);
  check(db, "open");
  const PropKeyId key = *(*db)->get_or_create_propkey("n");
  const auto t0 = Clock::now();
  for (uint64_t done = 0; done < total; done += batch) {
    auto tx = (*db)->begin(TxMode::ReadWrite);
    check(tx, "begin");
    for (uint64_t i = 0; i < batch; ++i) {
      auto id = tx->create_node(std::nullopt);
      check(id, "create_node");
      check(tx->set_node_prop(*id, key, PropValue::integer(static_cast<int64_t>(done + i))), "set_node_prop");
    }
    check((*db)->commit(*tx), "commit");
    if (checkpointed) check((*db)->checkpoint(), "checkpoint");
  }
  const double s = seconds_since(t0);
  if ((*db)->count_nodes() != total) die("bulk load lost nodes");
  check((*db)->close(), "close");
  db->reset();
  std::filesystem::remove(path);

  // Baseline: only building and encoding the same records into one buffer.
  std::vector<uint8_t> sink(1 << 20);
  uint64_t pos = 0;
  const auto t1 = Clock::now();
  for (uint64_t i = 0; i < total; ++i) {
    WalRecord a(WalRecordType::CreateNode, 1, build_create_node_payload(i + 1, std::nullopt));
    WalRecord b(WalRecordType::SetNodeProp, 1,
                build_set_node_prop_payload(i + 1, key, PropValue::integer(static_cast<int64_t>(i))));
    for (const WalRecord* r : {&a, &b}) {
      if (pos + r->encoded_size() > sink.size()) pos = 0;
      r->encode_to(sink.data() + pos);
      pos += r->encoded_size();
    }
  }
  const double e = seconds_since(t1);
  return {total / s, total / e, checkpointed};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  // Sync costs on a shared disk drift over seconds: raw syncs and full-mode commits are measured
  // in alternating rounds and compared round by round.
  std::vector<double> raws, fulls, ratios;
  for (int round = 0; round < 7; ++round) {
    raws.push_back(raw_sync_per_second(dir, 300));
    fulls.push_back(commits_per_second(dir, SyncMode::Full, 300));
    ratios.push_back(raws.back() / fulls.back());
  }
  const double raw = median(raws);
  std::printf("raw fdatasync of a 4 KiB append: %.0f/s (median of 7 rounds)\n", raw);
  std::printf("single-row commits, sync full  : %9.0f/s  (median); commit time / raw sync time: %.2f (median of rounds)\n",
              median(fulls), median(ratios));
  const struct {
    SyncMode mode;
    const char* name;
    int n;
  } modes[] = {{SyncMode::Normal, "normal", 20000}, {SyncMode::Off, "off", 100000}};
  for (const auto& m : modes) {
    const double c = commits_per_second(dir, m.mode, m.n);
    std::printf("single-row commits, sync %-6s: %9.0f/s  (%.1fx the raw sync rate)\n", m.name, c, c / raw);
  }
  const BulkResult b = bulk_load(dir, 1000000, 10000);
  std::printf("1M node creations + 1 property, 10000 per transaction: %.0f nodes/s (%s)\n", b.nodes_per_second,
              b.checkpointed ? "checkpoint after each transaction" : "no checkpoints available: one ring holds all");
  std::printf("  encoding the same WAL records alone: %.0f nodes/s (engine at %.2fx of that)\n", b.encode_only_per_second,
              b.nodes_per_second / b.encode_only_per_second);
  return 0;
}
