// How long a reader waits while a checkpoint (single file) or an optimise (directory) runs.
//
// `checkpoint_readers_bench [directory] [nodes]` (defaults: a new directory under the system's temp
// directory, 300 000 nodes): nodes with 5 random edges each in one transaction, left in the delta;
// then one thread calls count_nodes() in a loop while the main thread folds the delta into a new
// snapshot. Reported: the fold's seconds and the reader's longest call, as a fraction of the fold.
// A reader only has to wait for the moments the fold swaps the snapshot and the delta in, not for
// the collection or for the old delta being freed.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "bench_util.h"
#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"

using namespace tovik;
using namespace tovik::bench;

namespace {

template <class Db, class Write, class Fold>
void measure(const char* what, Db& db, uint64_t n, Write write, Fold fold) {
  write();
  std::atomic<bool> done{false};
  std::atomic<double> longest{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      (void)db.count_nodes();
      const double s = seconds_since(t0);
      if (s > longest.load()) longest.store(s);
    }
  });
  const auto t0 = Clock::now();
  fold();
  const double fold_s = seconds_since(t0);
  done = true;
  reader.join();
  std::printf("%-34s %9.3f s   longest read %8.4f s   read / fold %6.4f\n", what, fold_s, longest.load(),
              longest.load() / fold_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-readers-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    root = tmpl;
  }
  const uint64_t n = argc > 2 ? std::stoull(argv[2]) : 300000;
  std::printf("%llu nodes, %llu edges, in the delta; files in %s\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(5 * n), root.c_str());

  {
    SingleFileOpenOptions o;
    o.sync_mode = SyncMode::Off;
    o.wal_size = 900ull << 20;
    auto opened = SingleFileDb::open(root + "/readers.tovik", o);
    check(opened, "open");
    auto db = std::move(opened).value();
    std::mt19937_64 rnd(1);
    measure(
        "single file: checkpoint", *db, n,
        [&] {
          auto tx = db->begin(TxMode::ReadWrite);
          check(tx, "begin");
          for (uint64_t i = 0; i < n; ++i) check(tx->create_node(std::nullopt), "create_node");
          for (uint64_t i = 0; i < 5 * n; ++i) check(tx->add_edge(rnd() % n + 1, 1, rnd() % n + 1), "add_edge");
          check(db->commit(*tx), "commit");
        },
        [&] { check(db->checkpoint(), "checkpoint"); });
    check(db->close(), "close");
  }
  {
    std::filesystem::create_directories(root + "/readers-dir");
    auto opened = MultiFileDb::open(root + "/readers-dir", MultiFileOpenOptions{});
    check(opened, "open");
    auto db = std::move(opened).value();
    std::mt19937_64 rnd(1);
    measure(
        "directory: optimise", *db, n,
        [&] {
          auto tx = db->begin();
          check(tx, "begin");
          for (uint64_t i = 0; i < n; ++i) check(tx->create_node(std::nullopt), "create_node");
          for (uint64_t i = 0; i < 5 * n; ++i) check(tx->add_edge(rnd() % n + 1, 1, rnd() % n + 1), "add_edge");
          check(db->commit(*tx), "commit");
        },
        [&] { check(db->optimize(), "optimize"); });
    check(db->close(), "close");
  }
  if (argc <= 1) std::filesystem::remove_all(root);
  return 0;
}
