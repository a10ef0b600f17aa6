// The fold alone, for profiling and before/after timing: the graph of write_path_bench.py's load
// case (node i has the key "n<i>" and an integer, and five edges to nodes among the first ones
// loaded so far) loaded in eight phases, each followed by a single-file checkpoint or a directory
// optimise. Prints every fold's time (wall, CPU of the calling thread, CPU of the process with the
// worker pool's share) against one write + fsync of as many bytes to a fresh file, and the time
// per MiB; the fold's peak RSS, what it held above the RSS it started from, and the same write made
// while holding as much fresh memory (the floor in the fold's own memory state: where fresh pages
// are slow to come by, the fold's page cache pays for them while its arrays stand). The load goes through the C++ engines without the Python layer, so a run
// at 1M takes seconds rather than minutes.
//
// Usage: fold_bench file|dir|mvcc [nodes] [directory]   (defaults: file, 1000000, the current one)
// With TOVIK_PERF_CTL naming a fifo (perf record --control fifo:<it> -D -1), only the folds are
// recorded: "enable" is written to it before each fold and "disable" after.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr int kPhases = 8;
constexpr int kEdgesPerNode = 5;
constexpr int kNodeChunk = 100000;
constexpr int kEdgeTx = 50000;

// CPU seconds so far (user + system) of this thread (RUSAGE_THREAD: steadier than wall time on a
// shared machine) or of the whole process (RUSAGE_SELF: with the worker pool's share of a fold).
double cpu_seconds(int who = RUSAGE_THREAD) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), or 0.
uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Starts VmHWM again from the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// raw_write_seconds while `held` bytes of fresh memory, written once taken, stand beside it.
double held_write_seconds(const std::string& dir, uint64_t bytes, uint64_t held) {
  std::unique_ptr<uint8_t[]> memory(held != 0 ? new uint8_t[held] : nullptr);
  // One write per page, through volatile: stores to memory freed unread could be left out.
  auto* const page = static_cast<volatile uint8_t*>(memory.get());
  for (uint64_t at = 0; at < held; at += 4096) page[at] = 1;
  return raw_write_seconds(dir, bytes);
}

void perf_ctl(const char* command) {
  static const char* fifo = std::getenv("TOVIK_PERF_CTL");
  if (!fifo) return;
  const int fd = ::open(fifo, O_WRONLY);
  if (fd < 0) return;
  const std::string line = std::string(command) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Nodes lo+1 .. hi in chunks, each chunk followed by its edges to nodes among the first `hi`.
template <class Begin, class Commit>
void load_range(Begin begin, Commit commit, PropKeyId score, ETypeId etype, uint64_t lo, uint64_t hi) {
  for (uint64_t a = lo; a < hi; a += kNodeChunk) {
    const uint64_t b = std::min(hi, a + kNodeChunk);
    {
      auto& w = begin();
      for (uint64_t i = a; i < b; ++i) {
        std::pair<PropKeyId, PropValue> prop{score, PropValue::integer(static_cast<int64_t>(i))};
        auto id = w.create_node("n" + std::to_string(i), std::span(&prop, 1));
        check(id, "create_node");
        if (*id != i + 1) die("unexpected node id");
      }
      commit();
    }
    const uint64_t per_tx = kEdgeTx / kEdgesPerNode;
    const uint64_t step = hi / kEdgesPerNode;
    for (uint64_t c = a; c < b; c += per_tx) {
      auto& w = begin();
      for (uint64_t i = c; i < std::min(b, c + per_tx); ++i) {
        const uint64_t h = i * 2654435761ull % hi;
        for (int k = 0; k < kEdgesPerNode; ++k) check(w.add_edge(i + 1, etype, (h + k * step) % hi + 1), "add_edge");
      }
      commit();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string layout = argc > 1 ? argv[1] : "file";
  const uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::string dir = argc > 3 ? argv[3] : ".";
  if (layout != "file" && layout != "dir" && layout != "mvcc") die("layout: file, dir or mvcc");

  std::unique_ptr<SingleFileDb> file;
  std::unique_ptr<MultiFileDb> multi;
  const std::string path = dir + (layout == "file" ? "/fold.tovik" : "/fold.dir");
  std::filesystem::remove_all(path);
  if (layout == "file") {
    SingleFileOpenOptions o;
    // One phase's log must fit the ring's primary region (three quarters of it): about 400 bytes
    // per node with its five edges, with room to spare, within the largest WAL a file takes (it
    // ends before the page reserved at 1 GiB).
    const uint64_t phase_log = nodes / kPhases * 640;
    o.wal_size = std::clamp<uint64_t>(phase_log, 256ull << 20, (1ull << 30) - 4096);
    auto opened = SingleFileDb::open(path, o);
    check(opened, "open");
    file = std::move(*opened);
  } else {
    MultiFileOpenOptions o;
    o.mvcc = layout == "mvcc";
    auto opened = MultiFileDb::open(path, o);
    check(opened, "open");
    multi = std::move(*opened);
  }
  PropKeyId score = file ? *file->get_or_create_propkey("score") : *multi->get_or_create_propkey("score");
  ETypeId etype = file ? *file->get_or_create_etype("LINK") : *multi->get_or_create_etype("LINK");

  std::optional<DbResult<SingleFileDb::Tx>> file_tx;
  std::optional<DbResult<MultiFileTx>> tx;
  auto begin_file = [&]() -> SingleFileDb::Tx& {
    file_tx.emplace(file->begin(TxMode::ReadWrite));
    check(*file_tx, "begin");
    return **file_tx;
  };
  auto begin_dir = [&]() -> MultiFileTx& {
    tx.emplace(multi->begin());
    check(*tx, "begin");
    return **tx;
  };
  std::printf("%-5s %10s %8s %10s %9s %9s %9s %8s %10s %9s %9s %8s\n", "phase", "nodes", "load s", "snap MiB", "fold s",
              "fold cpu", "proc cpu", "floor s", "s per MiB", "peak MiB", "held MiB", "held s");
  for (int p = 0; p < kPhases; ++p) {
    const uint64_t lo = nodes * p / kPhases, hi = nodes * (p + 1) / kPhases;
    const auto t0 = Clock::now();
    if (file) {
      load_range(begin_file, [&] { check(file->commit(**file_tx), "commit"); }, score, etype, lo, hi);
    } else {
      load_range(begin_dir, [&] { check(multi->commit(**tx), "commit"); }, score,
                 etype, lo, hi);
    }
    const double load_s = seconds_since(t0);
    // TOVIK_PERF_LAST: only the last fold is recorded.
    const bool record = p == kPhases - 1 || !std::getenv("TOVIK_PERF_LAST");
    if (record) perf_ctl("enable");
    reset_peak();
    const uint64_t rss_before = status_bytes("VmRSS");
    const double c0 = cpu_seconds();
    const double pc0 = cpu_seconds(RUSAGE_SELF);
    const auto f0 = Clock::now();
    if (file) check(file->checkpoint(), "checkpoint");
    else check(multi->optimize(), "optimize");
    const double fold_s = seconds_since(f0);
    const double fold_cpu = cpu_seconds() - c0;
    const double proc_cpu = cpu_seconds(RUSAGE_SELF) - pc0;
    if (record) perf_ctl("disable");
    const uint64_t peak = status_bytes("VmHWM");
    const uint64_t held = peak > rss_before ? peak - rss_before : 0;
    uint64_t bytes = 0;
    if (file) {
      const DbHeader h = file->header();
      bytes = h.snapshot_page_count * h.page_size;
    } else {
      bytes = std::filesystem::file_size(path + "/snapshots/" + snapshot_filename(multi->manifest().active_snapshot_gen));
    }
    const double floor_s = raw_write_seconds(dir, bytes);
    // After the plain floor, which pays for what the fold left to the file system.
    const double held_s = held_write_seconds(dir, bytes, held);
    const double mib = bytes / 1048576.0;
    std::printf("%-5d %10llu %8.2f %10.1f %9.3f %9.3f %9.3f %8.3f %10.5f %9.1f %9.1f %8.3f\n", p + 1,
                static_cast<unsigned long long>(hi), load_s, mib, fold_s, fold_cpu, proc_cpu, floor_s, fold_s / mib,
                peak / 1048576.0, held / 1048576.0, held_s);
    std::fflush(stdout);
  }
  if (file) check(file->close(), "close");
  else check(multi->close(), "close");
  std::filesystem::remove_all(path);
  return 0;
}
