// The writer's and the reader's passes on the worker pool. With the grain lowered, a small graph is
// split into many ranges and checksum chunks: every image must be the serial one byte for byte
// (other than the creation time and the checksum that covers it), every refusal the same error,
// and a damaged image still an error, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint_fixture.h"
#include "engine/multi_file/file_names.h"
#include "engine/multi_file/snapshot_file.h"
#include "snapshot_test_util.h"
#include "storage/snapshot/builders.h"
#include "storage/snapshot/format.h"
#include "storage/snapshot/reader.h"
#include "storage/snapshot/writer.h"
#include "temp_dir.h"
#include "util/binary.h"
#include "util/thread_pool.h"

// While set, every allocation of this program starts out filled with kFreshByte instead of what
// the allocator happens to hand over (often zeros), so that an array the writer sizes without
// writing and then leaves partly unwritten shows in the image.
// While above zero, the allocation of at least kFailFrom bytes that brings it to zero throws
// instead, as an allocation that finds no memory does.
namespace {
std::atomic<bool> fill_fresh_memory{false};
constexpr uint8_t kFreshByte = 0xA5;
std::atomic<int> fail_large_allocation{0};
constexpr std::size_t kFailFrom = 4096;
}  // namespace

void* operator new(std::size_t size) {
  if (size >= kFailFrom && fail_large_allocation.load(std::memory_order_relaxed) > 0 &&
      fail_large_allocation.fetch_sub(1) == 1) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (fill_fresh_memory.load(std::memory_order_relaxed)) std::memset(p, kFreshByte, size);
  return p;
}
// The form std::stable_sort's scratch buffer takes: it must come from the same heap as the rest.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && fill_fresh_memory.load(std::memory_order_relaxed)) std::memset(p, kFreshByte, size);
  return p;
}
// The compiler cannot see that every operator new of this program is the malloc above, and warns
// of a free matched with new where both are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tovik {
namespace {

using namespace tovik::testing;

class ScopedFreshMemoryFill {
 public:
  ScopedFreshMemoryFill() { fill_fresh_memory = true; }
  ~ScopedFreshMemoryFill() { fill_fresh_memory = false; }
};

// Ranges of three records and checksum chunks of 64 bytes: every pass of these graphs splits.
constexpr ParallelGrain kTiny{3, 64};

// The image with its creation time zeroed and its checksum recomputed; the checksum as written is
// checked first.
std::vector<uint8_t> comparable(std::vector<uint8_t> bytes) {
  EXPECT_GE(bytes.size(), SNAPSHOT_HEADER_SIZE + kSnapshotCrcSize);
  if (bytes.size() < SNAPSHOT_HEADER_SIZE + kSnapshotCrcSize) return bytes;
  const size_t body = bytes.size() - kSnapshotCrcSize;
  EXPECT_EQ(load_u32_le(bytes.data() + body), crc32(Bytes(bytes.data(), body)));
  store_u64_le(bytes.data() + kHeaderCreatedNs, 0);
  store_u32_le(bytes.data() + body, crc32(Bytes(bytes.data(), body)));
  return bytes;
}

// What a build gives, as comparable bytes or the error's text.
struct Built {
  std::vector<uint8_t> bytes;
  std::string error;
  bool operator==(const Built&) const = default;
};

Built in_memory(const SnapshotBuildInput& input, const SnapshotLimits& limits) {
  auto r = build_snapshot_to_memory(input, limits);
  if (!r.ok()) return {{}, r.error().message()};
  return {comparable(std::move(r).value()), ""};
}

// An output that keeps what it is handed, at its offsets.
class MemoryOutput final : public SnapshotOutput {
 public:
  Status write(uint64_t offset, Bytes bytes) override {
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  Status finish() override { return {}; }
  std::vector<uint8_t> bytes_;
};

Built streamed(const SnapshotBuildInput& input) {
  MemoryOutput out;
  const OpenSnapshotOutput open = [&out](std::optional<uint64_t>) -> DbResult<SnapshotOutput*> { return &out; };
  auto r = stream_snapshot(to_snapshot_graph(input), open);
  if (!r.ok()) return {{}, r.error().message()};
  EXPECT_EQ(*r, out.bytes_.size());
  return {comparable(std::move(out.bytes_)), ""};
}

// The same image as a database directory's snapshot file: that output takes the sections ahead of
// the strings while the strings are interned, from a thread of their own.
Built filed(const SnapshotBuildInput& input) {
  const TempDir dir;
  auto r = build_snapshot(dir.path(), input);
  if (!r.ok()) return {{}, r.error().message()};
  std::ifstream f(*r, std::ios::binary);
  return {comparable(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {})), ""};
}

// generated_input without vector values (node properties then take the ranged path), with string
// values in their place.
SnapshotBuildInput without_vectors(SnapshotBuildInput in) {
  auto replace = [](PropMap& props) {
    for (auto& [key, value] : props) {
      if (value.kind() == PropValue::Kind::Vector) value = PropValue::string("was a vector " + std::to_string(key));
    }
  };
  for (auto& n : in.nodes) replace(n.props);
  for (auto& e : in.edges) replace(e.props);
  return in;
}

// Keys and string values of every kind of sharing: texts repeated within and across nodes and
// edges, distinct ones, empty ones, and texts that serve as a key, a value and a name at once.
SnapshotBuildInput string_heavy_input() {
  SnapshotBuildInput in;
  in.label_names = {{1, ""}, {2, "v1"}, {3, "k7"}};
  in.propkey_names = {{1, "p"}, {2, "q"}, {3, ""}, {4, "r"}};
  in.etype_names = {{1, "e"}};
  for (uint32_t i = 0; i < 600; ++i) {
    SnapshotBuildNode n;
    n.id = 1000 - i;  // the writer takes them in reverse
    if (i % 9 != 0) n.key = "k" + std::to_string(i % 450);
    n.labels = {static_cast<LabelId>(1 + i % 3)};
    n.props[1] = PropValue::string("v" + std::to_string(i % 13));
    if (i % 2 == 0) n.props[2] = PropValue::string("u" + std::to_string(i));
    if (i % 5 == 0) n.props[3] = PropValue::string("");
    if (i % 7 == 0) n.props[4] = PropValue::string("k" + std::to_string(i));
    in.nodes.push_back(std::move(n));
  }
  for (uint32_t i = 0; i < 1500; ++i) {
    SnapshotBuildEdge e;
    e.src = 1000 - (i * 7) % 600;
    e.dst = 1000 - (i * 13) % 600;
    e.etype = 1;
    if (i % 3 == 0) e.props[1] = PropValue::string(i % 2 == 0 ? "v" + std::to_string(i % 13) : "e" + std::to_string(i));
    if (i % 11 == 0) e.props[2] = PropValue::string("");
    in.edges.push_back(std::move(e));
  }
  return in;
}

SnapshotBuildInput one_node() {
  SnapshotBuildInput in;
  SnapshotBuildNode n;
  n.id = 7;
  n.key = "only";
  n.labels = {2, 2, 1};
  n.props = {{1, PropValue::string("x")}};
  in.nodes.push_back(n);
  in.label_names = {{1, "A"}, {2, "B"}};
  in.propkey_names = {{1, "p"}};
  return in;
}

TEST(SnapshotParallelTest, RangedEncodingWritesTheSerialBytes) {
  struct Case {
    const char* name;
    SnapshotBuildInput input;
    SnapshotLimits limits;
  };
  SnapshotBuildInput repeated = without_vectors(generated_input(50, 100, 4));
  repeated.nodes.push_back(repeated.nodes[17]);  // the same id twice
  SnapshotBuildInput dangling = without_vectors(generated_input(50, 100, 5));
  dangling.edges[60].dst = 999999;  // the first edge naming no node is the one reported
  dangling.edges[80].src = 888888;
  // The common case: edges, none with properties (the out-edges are then not read again once out).
  SnapshotBuildInput bare_edges = without_vectors(generated_input(200, 800, 8));
  for (auto& e : bare_edges.edges) e.props.clear();
  SnapshotLimits few_labels;
  few_labels.max_u32 = 40;
  SnapshotLimits few_props;
  few_props.max_u32 = 60;
  std::vector<Case> cases;
  cases.push_back({"empty graph", SnapshotBuildInput{}, {}});
  cases.push_back({"one node", one_node(), {}});
  cases.push_back({"every section", rich_small_input(), {}});
  cases.push_back({"vectors on nodes and edges", generated_input(300, 900, 1), {}});
  cases.push_back({"strings, labels, edge properties", without_vectors(generated_input(400, 1500, 2)), {}});
  cases.push_back({"no edges", without_vectors(generated_input(100, 0, 3)), {}});
  cases.push_back({"edges without properties", bare_edges, {}});
  cases.push_back({"repeated and distinct strings", string_heavy_input(), {}});
  cases.push_back({"a node id twice", repeated, {}});
  cases.push_back({"an edge naming no node", dangling, {}});
  cases.push_back({"too many labels", without_vectors(generated_input(60, 0, 6)), few_labels});
  cases.push_back({"too many node properties", without_vectors(generated_input(60, 0, 7)), few_props});
  for (bool compress : {false, true}) {
    for (Case& c : cases) {
      if (compress) c.input.compression = CompressionOptions{true, CompressionType::Zstd, 16, 3};
      const std::string name = std::string(c.name) + (compress ? ", compressed" : "");
      const Built serial = in_memory(c.input, c.limits);
      const Built serial_streamed = streamed(c.input);
      const Built serial_filed = filed(c.input);
      Built ranged, ranged_streamed, ranged_filed;
      {
        ScopedParallelGrain tiny(kTiny);
        ranged = in_memory(c.input, c.limits);
        ranged_streamed = streamed(c.input);
        ranged_filed = filed(c.input);
      }
      EXPECT_EQ(ranged, serial) << name;
      if (c.limits.max_u32 == SnapshotLimits{}.max_u32) {
        EXPECT_EQ(ranged_streamed, serial_streamed) << name;
        EXPECT_EQ(serial_streamed, serial) << name;
        EXPECT_EQ(serial_filed, serial) << name;
        EXPECT_EQ(ranged_filed, serial) << name;
      }
      if (std::string_view(c.name).starts_with("a ") || std::string_view(c.name).starts_with("an ") ||
          std::string_view(c.name).starts_with("too")) {
        EXPECT_FALSE(serial.error.empty()) << name;
      } else {
        EXPECT_TRUE(serial.error.empty()) << name << ": " << serial.error;
      }
    }
  }
}

// The writer and the builders size their large arrays unwritten and fill them by ranges: with
// fresh memory full of a pattern, serial and ranged builds still give the images of plain memory,
// so no byte of an image comes from memory that was never written.
TEST(SnapshotParallelTest, NoByteOfAnImageComesFromUnwrittenMemory) {
  {
    ScopedFreshMemoryFill fill;
    const UnwrittenVector<uint8_t> fresh(4096);
    ASSERT_EQ(fresh[100], kFreshByte);  // the fill is in force for the writer's arrays
  }
  const std::vector<std::pair<const char*, SnapshotBuildInput>> cases = {
      {"every section", rich_small_input()},
      {"vectors on nodes and edges", generated_input(300, 900, 1)},
      {"strings, labels, edge properties", without_vectors(generated_input(400, 1500, 2))},
      {"no edges", without_vectors(generated_input(100, 0, 3))},
      {"repeated and distinct strings", string_heavy_input()}};
  for (const auto& [name, input] : cases) {
    const Built want = in_memory(input, {});
    ASSERT_TRUE(want.error.empty()) << name << ": " << want.error;
    ScopedFreshMemoryFill fill;
    EXPECT_EQ(in_memory(input, {}), want) << name;
    EXPECT_EQ(streamed(input), want) << name;
    EXPECT_EQ(filed(input), want) << name;
    ScopedParallelGrain tiny(kTiny);
    EXPECT_EQ(in_memory(input, {}), want) << name << ", ranged";
    EXPECT_EQ(streamed(input), want) << name << ", ranged";
    EXPECT_EQ(filed(input), want) << name << ", ranged";
  }
}

// Interning a batch on the pool gives every string the id, and the table the bytes, that one
// intern() after another gives: strings repeated within a range and across ranges and blocks, all
// distinct or all equal, empty ones, and strings the table held before.
TEST(SnapshotParallelTest, BatchInterningMatchesOneStringAtATime) {
  using Items = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> before;  // interned one at a time first; "" asks for the empty name's id
    Items items;
  };
  auto make = [](size_t count, auto&& strings_of) {
    Items items(count);
    for (size_t i = 0; i < count; ++i) items[i] = strings_of(i);
    return items;
  };
  using Strings = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"no items", {}, {}},
      {"items without strings", {"a"}, make(100, [](size_t) { return Strings{}; })},
      {"all distinct", {}, make(300, [](size_t i) { return Strings{"s" + std::to_string(i)}; })},
      {"all equal", {}, make(300, [](size_t) { return Strings{"same"}; })},
      {"repeats across ranges",
       {},
       make(400, [](size_t i) { return Strings{"d" + std::to_string(i % 7), "r" + std::to_string((i * 31) % 97)}; })},
      {"varying counts straddle the ranges",
       {},
       make(500,
            [](size_t i) {
              Strings s;
              for (size_t k = 0; k < i % 6; ++k) s.push_back("x" + std::to_string((i + k) % 41) + std::string(k * 9, 'y'));
              return s;
            })},
      {"empty strings", {}, make(200, [](size_t i) { return i % 3 == 0 ? Strings{"", "e"} : Strings{""}; })},
      {"strings held before, the empty name's id among them",
       {"s3", "", "name", "s150"},
       make(300, [](size_t i) { return Strings{"s" + std::to_string(i % 200), i % 4 == 0 ? "" : "name"}; })},
  };
  for (const BuildSplit split : {BuildSplit{2, 0}, BuildSplit{3, 5}, BuildSplit{40, 0}}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + ", ranges of " + std::to_string(split.min_items);
      StringTable serial, batched;
      for (StringTable* t : {&serial, &batched}) {
        for (const std::string& s : c.before) s.empty() ? t->empty_name_id() : t->intern(s);
      }
      std::vector<uint32_t> want;
      for (const auto& item : c.items) {
        for (const std::string& s : item) want.push_back(serial.intern(s));
      }
      std::vector<uint32_t> ids(want.size(), UINT32_MAX);
      std::vector<std::vector<uint32_t>> returned(c.items.size());
      batched.intern_items(
          c.items.size(),
          [&](uint64_t i, auto&& visit) {
            returned[i].clear();
            for (const std::string& s : c.items[i]) returned[i].push_back(visit(s));
          },
          ids.data(), split);
      std::vector<uint32_t> got;
      for (const auto& r : returned) got.insert(got.end(), r.begin(), r.end());
      EXPECT_EQ(ids, want) << name;
      EXPECT_EQ(got, want) << name;
      ASSERT_EQ(batched.size(), serial.size()) << name;
      EXPECT_EQ(batched.bytes(), serial.bytes()) << name;
      EXPECT_EQ(batched.starts(), serial.starts()) << name;
      for (uint32_t id = 0; id < serial.size(); ++id) EXPECT_EQ(batched.hash_of(id), serial.hash_of(id)) << name;
      // The index answers as the serial one, and goes on interning where it stands.
      for (const auto& item : c.items) {
        for (const std::string& s : item) EXPECT_EQ(batched.get(s), serial.get(s)) << name << ": " << s;
      }
      EXPECT_EQ(batched.get("never"), 0u) << name;
      for (const std::string s : {"s3", "same", "", "new one", "d3"}) EXPECT_EQ(batched.intern(s), serial.intern(s)) << name;
    }
  }

  // Views into the table itself stay valid while its bytes grow, as with intern().
  StringTable serial, batched;
  std::vector<std::string> fresh;
  std::vector<uint32_t> want;
  for (StringTable* t : {&serial, &batched}) {
    for (int i = 0; i < 20; ++i) t->intern("held" + std::to_string(i));
  }
  for (size_t i = 0; i < 300; ++i) {
    fresh.push_back("new" + std::to_string(i % 150));
    want.push_back(serial.intern(serial.at(1 + i % 20)));
    want.push_back(serial.intern(fresh.back()));
  }
  std::vector<uint32_t> got(want.size());
  batched.intern_items(
      300,
      [&](uint64_t i, auto&& visit) {
        got[2 * i] = visit(batched.at(static_cast<uint32_t>(1 + i % 20)));
        got[2 * i + 1] = visit(fresh[i]);
      },
      nullptr, BuildSplit{2, 0});
  EXPECT_EQ(got, want);
  EXPECT_EQ(batched.bytes(), serial.bytes());
}

// Every byte damaged in turn, and every truncation: the chunked check refuses each exactly as the
// serial one does, and never reads past the image.
TEST(SnapshotParallelTest, ChunkedVerificationRefusesDamageLikeTheSerialOne) {
  const std::vector<uint8_t> image = build_ok(rich_small_input());
  ASSERT_FALSE(image.empty());
  auto verdict = [](const std::vector<uint8_t>& bytes) {
    auto r = SnapshotData::parse(mem_map(bytes));
    return r.ok() ? std::string() : r.error().message();
  };
  std::vector<std::string> serial;
  for (size_t i = 0; i < image.size(); ++i) {
    std::vector<uint8_t> damaged = image;
    damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
    serial.push_back(verdict(damaged));
  }
  for (size_t cut = 0; cut < image.size(); ++cut) {
    serial.push_back(verdict(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut))));
  }
  ScopedParallelGrain tiny(kTiny);
  EXPECT_EQ(verdict(image), "");
  size_t at = 0;
  for (size_t i = 0; i < image.size(); ++i, ++at) {
    std::vector<uint8_t> damaged = image;
    damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
    const std::string v = verdict(damaged);
    EXPECT_EQ(v, serial[at]) << "byte " << i;
    // A flipped bit outside the creation time's field is always a checksum mismatch at least.
    EXPECT_FALSE(v.empty()) << "byte " << i;
  }
  for (size_t cut = 0; cut < image.size(); ++cut, ++at) {
    const std::string v = verdict(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(v, serial[at]) << "cut at " << cut;
    EXPECT_FALSE(v.empty()) << "cut at " << cut;
  }
}

// A fold on each layout, the single file's streamed into its pages and read back, the
// directory's written to its file: the same snapshot (but for the generation, which the layouts
// count apart) whether every pass is split or none. The image passes one write run of the single
// file, and its long string section goes to the file straight from the writer's bytes.
template <class Config>
std::vector<uint8_t> folded_snapshot(const TempDir& dir, const char* name) {
  typename Config::Options o = Config::options();
  if constexpr (std::is_same_v<Config, SingleFile>) o.wal_size = 16u << 20;
  auto db = Config::open(dir, name, false, o);
  populate<Config>(*db, 300);
  Config::fold(*db);
  mutate<Config>(*db);
  Config::write(*db, [&](auto& w) {
    const PropKeyId text = *db->get_or_create_propkey("text");
    for (int i = 0; i < 300; ++i) {
      const NodeId id = make_node(w, "long" + std::to_string(i));
      ok(w.set_node_prop(id, text, PropValue::string(std::string(8000 + i, static_cast<char>('a' + i % 26)))));
    }
  });
  Config::fold(*db);
  std::vector<uint8_t> bytes;
  if constexpr (std::is_same_v<Config, SingleFile>) {
    const DbHeader h = db->header();
    const std::vector<uint8_t> file = read_file(db->path());
    const uint64_t begin = h.snapshot_start_page * h.page_size;
    std::vector<SectionEntry> table;
    for (uint32_t i = 0; i < kSnapshotSectionCount; ++i) {
      table.push_back(decode_section_entry(file.data() + begin + SNAPSHOT_HEADER_SIZE + kSnapshotSectionEntrySize * i));
    }
    const uint64_t length = snapshot_checksum_position(table.data(), kSnapshotSectionCount) + kSnapshotCrcSize;
    bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(begin + length));
  } else {
    bytes = read_file(join_path(join_path(db->path(), kSnapshotsDirName), snapshot_filename(db->manifest().active_snapshot_gen)));
  }
  ok(db->close());
  bytes = comparable(std::move(bytes));
  if (bytes.size() >= SNAPSHOT_HEADER_SIZE) store_u64_le(bytes.data() + kHeaderGeneration, 0);
  return bytes;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A snapshot file whose writing runs out of memory at any of its large allocations (on the calling
// thread, on the pool, or on the thread that writes the leading sections) passes the failure on,
// and leaves neither its temporary file nor its descriptor behind.
TEST(SnapshotParallelTest, AFileWriteThatRunsOutOfMemoryLeavesNothingBehind) {
  const SnapshotBuildInput input = without_vectors(generated_input(400, 1500, 2));
  for (bool split : {false, true}) {
    std::optional<ScopedParallelGrain> tiny;
    if (split) tiny.emplace(kTiny);
    int failed = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(::testing::Message() << (split ? "split, " : "") << "allocation " << k);
      const TempDir dir;
      const size_t descriptors = open_descriptors();
      fail_large_allocation = k;
      bool threw = false;
      try {
        (void)build_snapshot(dir.path(), input);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const bool spent = fail_large_allocation.exchange(0) <= 0;
      EXPECT_EQ(open_descriptors(), descriptors);
      std::vector<std::string> left;
      std::error_code none;  // a failure before the directory was made leaves none
      for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/snapshots", none)) {
        left.push_back(e.path().filename());
      }
      if (!threw) {
        ASSERT_FALSE(spent) << "an allocation failed and the write went on";
        EXPECT_EQ(left.size(), 1u);
        break;
      }
      ++failed;
      EXPECT_TRUE(left.empty()) << left.front();
    }
    EXPECT_GT(failed, 10);
  }
}

TEST(SnapshotParallelTest, AFoldWritesTheSameSnapshotSplitOrNotOnEveryLayout) {
  TempDir dir;
  const std::vector<uint8_t> single = folded_snapshot<SingleFile>(dir, "single");
  const std::vector<uint8_t> multi = folded_snapshot<MultiFile>(dir, "multi");
  std::vector<uint8_t> single_split, multi_split;
  {
    ScopedParallelGrain tiny(kTiny);
    single_split = folded_snapshot<SingleFile>(dir, "single_split");
    multi_split = folded_snapshot<MultiFile>(dir, "multi_split");
  }
  ASSERT_GT(single.size(), size_t{2} << 20);
  EXPECT_TRUE(single == multi);
  EXPECT_TRUE(single_split == single);
  EXPECT_TRUE(multi_split == multi);
}

}  // namespace
}  // namespace tovik
