// The layouts compared with each other: the same seeded random operations run in lockstep on a
// single file, a directory and a directory with MVCC, and all three must read alike after every
// commit or rollback, after every fold (checkpoint, optimise, compressed optimise, background
// checkpoint) and after every reopen. Each operation's answer (an id, or the error that refused it)
// must agree as well, and the two directories' logs must hold the same records. The writes are
// those a transaction offers (nodes with and without keys and properties, labels, node and edge
// properties of every kind, edges, vectors, deletions, definitions), biased towards the awkward
// cases: self-loops, parallel edges, an edge added twice, a node deleted with its edges, writes to
// a node the same transaction then deletes and writes to it after its deletion (a directory applies
// them in the order a single file does), a property on a pair that is not an edge and the edge
// added under it later, an edge with properties deleted and added back (in the same transaction or
// a later one: it must read none of its old properties, on every layout), a node deleted again by a
// later transaction after edges were added to it, the empty key, a key given again after its holder
// was deleted, writes naming ids that no node holds. The directory with MVCC holds a reader open
// for some stretches, so that its commits write version chains and its reads answer from them. The
// reads are every read of the engines' read interface.
//
// What the layouts do differently is read from the registry of layout differences
// (tests/layout_differences.json, shared with the Python tests), and the runs tolerate exactly
// its entries; without an entry, the runs neither steer around a difference nor excuse it:
//  - sees_own_writes: the layouts are compared between transactions only.
//  - definitions_at_once: definitions are made in transactions that commit.
//  - sorted_neighbours: neighbour lists are compared as sets; a layout that sorts them must.
//  - edge_prop_needs_edge: a directory's answer for a property recorded on a triple that is not
//    an edge is compared only with the layouts that answer alike.
//  - hides_edges_into_deleted_nodes: the runs add edges into nodes their transaction deleted,
//    among them nodes the single file's change set lists as deleted (held by its snapshot, or
//    deleted twice). Such an edge is listed and counted alike everywhere; its neighbour entries
//    and property reads are compared only between layouts that show it, and a layout that hides
//    it must show none of it, one that shows it must have it in both neighbour lists.
//  - records_deletion_of_absent_ids: node deletions name nodes that exist or that the
//    transaction deleted already, and now and then a node deleted before to which nothing but
//    edges was written since its deletion; never an id no node holds.
//  - second_deletion_drops_node_writes: a node written to (a property, a label, a vector) after
//    its deletion is not deleted again.
//  - reuses_ids_after_reopen: nodes are named by their place in creation order, and a node whose
//    id was handed out again on some layout is not read or written any more.
//  - checks_the_graph: check() is compared only between layouts that check alike.
// Writes other than deletions name nodes that exist, ids no node ever holds, or nodes the open
// transaction deleted.
//
// TOVIK_LAYOUT_SEEDS sets the number of seeded runs (default 50, a few seconds).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/multi_file/file_names.h"
#include "engine/multi_file/wal_segment.h"
#include "engine_fixture.h"
#include "layout_differences.h"

namespace tovik {
namespace {

using namespace tovik::testing;

// A node as the run names it: its place in creation order, or one of the ids that no layout ever
// hands out (writes may name nodes that do not exist).
using Logical = uint32_t;
constexpr Logical kPhantom = 1u << 30;
constexpr NodeId kPhantomIds[] = {1'000'000'007, 1'000'000'009};
constexpr Logical kPhantoms[] = {kPhantom, kPhantom + 1};
constexpr Logical kNone = ~Logical{0};

constexpr uint32_t kDefaultSeeds = 50;

const char* const kKeys[] = {"", "a", "b", "c"};
constexpr ETypeId kTypes = 2;
constexpr PropKeyId kPropKeys = 3;
constexpr LabelId kLabels = 3;
// Node vectors: the key and its dimension.
constexpr std::pair<PropKeyId, size_t> kVectorKeys[] = {{7, 3}, {8, 2}};
const char* const kNames[] = {"knows", "likes", "name", "Person", ""};

using Triple = std::tuple<Logical, ETypeId, Logical>;

// The registry entries the runs consult.
constexpr std::string_view kSeesOwnWrites = "sees_own_writes";
constexpr std::string_view kDefinitionsAtOnce = "definitions_at_once";
constexpr std::string_view kSortedNeighbours = "sorted_neighbours";
constexpr std::string_view kEdgePropNeedsEdge = "edge_prop_needs_edge";
constexpr std::string_view kHidesEdges = "hides_edges_into_deleted_nodes";
constexpr std::string_view kRecordsAbsentDeletions = "records_deletion_of_absent_ids";
constexpr std::string_view kSecondDeletionDrops = "second_deletion_drops_node_writes";
constexpr std::string_view kReusesIds = "reuses_ids_after_reopen";
constexpr std::string_view kChecksTheGraph = "checks_the_graph";

const LayoutDifferences& registry() { return LayoutDifferences::get(); }

// A dump line that reads what a registry entry concerns starts with the entry's id, so that it is
// compared only between layouts on which the entry's values agree.
std::string concerning(std::string_view id) { return "[" + std::string(id) + "] "; }

std::string run_name(Logical l) {
  return l >= kPhantom ? "p" + std::to_string(l - kPhantom) : std::to_string(l);
}

std::string answer(const Status& s) { return s.ok() ? "ok" : "error: " + s.error().message(); }
template <class T>
std::string answer(const DbResult<T>& r) {
  return r.ok() ? "ok" : "error: " + r.error().message();
}

// One layout's database and transaction, with its own mapping between run names and node ids.
template <class Config>
struct Lane {
  using Db = typename Config::Db;
  using Tx = typename Db::Tx;
  const TempDir& dir;
  const char* name;  // the layout's name in the registry
  std::unique_ptr<Db> db;
  std::optional<Tx> tx;
  std::optional<Tx> reader;
  std::vector<NodeId> ids;                         // run name -> id
  std::unordered_map<NodeId, Logical> logical_of;  // id -> the newest run name holding it

  Lane(const TempDir& d, const char* n) : dir(d), name(n), db(Config::open(d, n, false)) {}

  NodeId id_of(Logical l) const { return l >= kPhantom ? kPhantomIds[l - kPhantom] : ids[l]; }
  std::string name_of(NodeId id) const {
    for (size_t i = 0; i < std::size(kPhantomIds); ++i) {
      if (kPhantomIds[i] == id) return run_name(kPhantoms[i]);
    }
    auto it = logical_of.find(id);
    return it == logical_of.end() ? "#" + std::to_string(id) : run_name(it->second);
  }

  void begin() {
    auto r = db->begin(TxMode::ReadWrite);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    tx.emplace(std::move(*r));
  }
  std::string end(bool commit) {
    Status s = commit ? db->commit(*tx) : db->rollback(*tx);
    tx.reset();
    return answer(s);
  }
  // Only a directory with MVCC keeps versions for the readers it has open.
  void set_reader(bool open) {
    if (!db->mvcc_stats()) return;
    if (open && !reader) {
      auto r = db->begin(TxMode::ReadOnly);
      ASSERT_TRUE(r.ok());
      reader.emplace(std::move(*r));
    } else if (!open && reader) {
      ASSERT_TRUE(db->rollback(*reader).ok());
      reader.reset();
    }
  }
  // The ways a layout folds its log into a new snapshot: the engine's fold (checkpoint / optimise),
  // an optimise asked for compressed sections (which only a single file writes), or a background
  // checkpoint (only a single file has one; a directory optimises instead).
  void fold(int way) {
    if (way == 1) {
      auto o = Db::optimize_options(CompressionRequest{.enabled = true, .compression_type = "zstd", .min_size = 16, .level = std::nullopt});
      ASSERT_TRUE(o.ok());
      ASSERT_TRUE(db->optimize(*o).ok()) << name;
      return;
    }
    if constexpr (std::is_same_v<decltype(db->background_checkpoint()), Status>) {
      if (way == 2) {
        ASSERT_TRUE(db->background_checkpoint().ok()) << name;
        return;
      }
    }
    ASSERT_TRUE(db->fold().ok()) << name;
  }
  void reopen() {
    const bool had_reader = reader.has_value();
    set_reader(false);
    ASSERT_TRUE(db->close().ok()) << name;
    db.reset();
    db = Config::open(dir, name, false);
    ASSERT_TRUE(db) << name;
    set_reader(had_reader);
  }

  // The run name holding the id now, if any.
  std::optional<Logical> logical(NodeId id) const {
    for (size_t i = 0; i < std::size(kPhantomIds); ++i) {
      if (kPhantomIds[i] == id) return kPhantoms[i];
    }
    auto it = logical_of.find(id);
    return it == logical_of.end() ? std::nullopt : std::optional<Logical>(it->second);
  }

  // Everything a reader sees, in run names. `nodes`: every run name still read; `triples`: every
  // (source, type, destination) an operation named; `listed_deleted`: the nodes a single file's
  // change set lists as deleted (see hides_edges_into_deleted_nodes).
  std::string dump(const std::vector<Logical>& nodes, const std::set<Triple>& triples,
                   const std::set<Logical>& listed_deleted) const {
    const bool hides = registry().holds(kHidesEdges, name);
    const bool sorts = registry().holds(kSortedNeighbours, name);
    const bool answers_non_edges = !registry().holds(kEdgePropNeedsEdge, name);
    auto is_listed = [&](NodeId id) {
      auto l = logical(id);
      return l && listed_deleted.count(*l) != 0;
    };
    std::ostringstream o;
    auto view = db->read();
    // A node's list: its edges into nodes listed as deleted apart, in `into` (written on a line of
    // their own by a layout that shows them, a fault on one that hides them).
    auto neighbours = [&](Logical self, const NeighbourList& list, std::ostringstream& into) {
      if (sorts && !std::is_sorted(list.begin(), list.end())) o << "(not sorted) ";
      std::vector<std::pair<ETypeId, std::string>> named, hidden;
      for (const auto& [t, n] : list) {
        (listed_deleted.count(self) || is_listed(n) ? hidden : named).emplace_back(t, name_of(n));
      }
      // In the list's own order where the layouts agree on it, else as sets.
      if (registry().differs(kSortedNeighbours)) {
        std::sort(named.begin(), named.end());
        std::sort(hidden.begin(), hidden.end());
      }
      for (const auto& [t, n] : named) o << t << ':' << n << ',';
      if (hides && !hidden.empty()) o << " (shown though hidden) ";
      std::ostringstream& to = hides ? o : into;
      for (const auto& [t, n] : hidden) to << t << ':' << n << ',';
    };
    auto props = [&](const std::optional<PropMap>& m, std::ostream& to) {
      if (!m) {
        to << "none";
        return;
      }
      std::map<PropKeyId, std::string> sorted;
      for (const auto& [k, v] : *m) sorted.emplace(k, prop_text(v));
      for (const auto& [k, v] : sorted) to << k << '=' << v << ',';
    };
    auto edges = [&](std::vector<EdgeTriple> list) {
      std::vector<std::string> named;
      for (const EdgeTriple& e : list) named.push_back(name_of(e.src) + '-' + std::to_string(e.etype) + '-' + name_of(e.dst));
      std::sort(named.begin(), named.end());
      for (const std::string& e : named) o << e << ',';
    };
    for (Logical l : nodes) {
      const NodeId id = id_of(l);
      o << 'n' << run_name(l) << " exists=" << view.node_exists(id) << " key=" << view.get_node_key(id).value_or("-")
        << " props=";
      props(view.get_node_props(id), o);
      o << " prop=";
      for (PropKeyId k = 1; k <= kPropKeys; ++k) {
        auto v = view.get_node_prop(id, k);
        o << (v ? prop_text(*v) : "-") << ',';
      }
      o << " labels=";
      for (LabelId l2 : view.get_node_labels(id)) o << l2 << ',';
      o << " has=";
      for (LabelId l2 = 1; l2 <= kLabels; ++l2) o << view.node_has_label(id, l2);
      for (const auto& [k, dims] : kVectorKeys) {
        auto v = view.get_node_vector(id, k);
        o << " v" << k << '=' << view.has_node_vector(id, k) << (v ? prop_text(PropValue::vector(*v)) : "-");
      }
      std::ostringstream out_into, in_into;
      o << " out=";
      neighbours(l, view.get_out_edges(id), out_into);
      o << " in=";
      neighbours(l, view.get_in_edges(id), in_into);
      o << '\n';
      if (!out_into.str().empty() || !in_into.str().empty()) {
        o << concerning(kHidesEdges) << 'n' << run_name(l) << " out=" << out_into.str() << " in=" << in_into.str()
          << '\n';
      }
    }
    for (const char* key : kKeys) {
      auto n = view.get_node_by_key(key);
      o << "key '" << key << "'=" << (n ? name_of(*n) : "-") << '\n';
    }
    std::vector<std::string> listed;
    for (NodeId n : view.list_nodes()) listed.push_back(name_of(n));
    std::sort(listed.begin(), listed.end());
    o << "nodes=";
    for (const std::string& n : listed) o << n << ',';
    o << " count=" << view.count_nodes() << "\nedges=";
    edges(view.list_edges(std::nullopt));
    o << " count=" << view.count_edges(std::nullopt) << '\n';
    // A layout that shows the edges into nodes listed as deleted shows them everywhere: in both
    // neighbour lists too.
    if (!hides) {
      for (const EdgeTriple& e : view.list_edges(std::nullopt)) {
        if (!is_listed(e.src) && !is_listed(e.dst)) continue;
        const NeighbourList out = view.get_out_edges(e.src), in = view.get_in_edges(e.dst);
        if (std::find(out.begin(), out.end(), std::pair{e.etype, e.dst}) == out.end() ||
            std::find(in.begin(), in.end(), std::pair{e.etype, e.src}) == in.end()) {
          o << "not in its neighbour lists: " << name_of(e.src) << '-' << e.etype << '-' << name_of(e.dst) << '\n';
        }
      }
    }
    for (ETypeId t = 1; t <= kTypes; ++t) {
      o << "edges of " << t << '=';
      edges(view.list_edges(t));
      o << " count=" << view.count_edges(t) << '\n';
    }
    std::set<Logical> read(nodes.begin(), nodes.end());
    for (const auto& [s, t, d] : triples) {
      if (!read.count(s) || !read.count(d)) continue;
      const NodeId src = id_of(s), dst = id_of(d);
      const bool exists = view.edge_exists(src, t, dst);
      const std::string triple = run_name(s) + '-' + std::to_string(t) + '-' + run_name(d);
      o << "edge " << triple << " exists=" << exists;
      if (exists && (listed_deleted.count(s) || listed_deleted.count(d))) {
        // An edge into a node listed as deleted: a layout that hides such edges answers nothing.
        std::ostringstream answers;
        answers << " props=";
        const auto all = view.get_edge_props(src, t, dst);
        props(all, answers);
        bool any = all.has_value();
        answers << " prop=";
        for (PropKeyId k = 1; k <= kPropKeys; ++k) {
          auto v = view.get_edge_prop(src, t, dst, k);
          any |= v.has_value();
          answers << (v ? prop_text(*v) : "-") << ',';
        }
        if (!hides) {
          o << '\n' << concerning(kHidesEdges) << "edge " << triple << answers.str() << '\n';
        } else {
          o << (any ? " (answers though hidden)" + answers.str() : "") << '\n';
        }
        continue;
      }
      o << " props=";
      props(view.get_edge_props(src, t, dst), o);
      std::string recorded;
      o << " prop=";
      for (PropKeyId k = 1; k <= kPropKeys; ++k) {
        auto v = view.get_edge_prop(src, t, dst, k);
        if (exists) {
          o << (v ? prop_text(*v) : "-") << ',';
        } else if (!answers_non_edges) {
          o << (v ? "!" + prop_text(*v) : "?") << ',';  // a layout that answers nothing here
        } else {
          o << "?,";
          recorded += v ? prop_text(*v) + ',' : "-,";
        }
      }
      o << '\n';
      if (!recorded.empty()) o << concerning(kEdgePropNeedsEdge) << triple << '=' << recorded << '\n';
    }
    for (NameKind kind : {NameKind::Label, NameKind::EdgeType, NameKind::PropKey}) {
      const auto names = view.names(kind);
      o << "names " << static_cast<int>(kind) << '=';
      for (const auto& [id, n] : std::map<uint32_t, std::string>(names.begin(), names.end())) o << id << ':' << n << ',';
      o << '\n';
    }
    const CheckResult check = db->check();
    o << concerning(kChecksTheGraph) << "check valid=" << check.valid << " errors=";
    for (const std::string& e : check.errors) o << e << ';';
    o << " warnings=";
    for (const std::string& w : check.warnings) o << w << ';';
    o << '\n';
    return o.str();
  }
};

// The dump less the lines of registry entries on which layouts `a` and `b` part.
std::string comparable(const std::string& dump, std::string_view a, std::string_view b) {
  std::istringstream in(dump);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      const std::string id = line.substr(1, line.find(']') - 1);
      if (registry().parts(id, a, b)) continue;
    }
    out += line + '\n';
  }
  return out;
}

// Where two dumps first part, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string p, q;
  while (true) {
    const bool more_x = static_cast<bool>(std::getline(x, p));
    const bool more_y = static_cast<bool>(std::getline(y, q));
    if (!more_x && !more_y) return "";
    if (!more_x) p = "<end>";
    if (!more_y) q = "<end>";
    if (p != q) return "\n  expected:    " + p + "\n  this layout: " + q;
  }
}

// What the run knows of a node, the same on every layout.
enum class Fate : uint8_t {
  Live,         // committed and not deleted
  Created,      // created by the open transaction
  Deleted,      // committed before, deleted by the open transaction
  Dead,         // deleted, or created by a transaction that did not commit: only deletions name it
  Gone,         // its id was handed out again on some layout: never named or read again
};

class SeededRun {
 public:
  SeededRun(uint32_t seed, const TempDir& dir, std::map<std::string, int>& met)
      : rng_(seed), lanes_(Lane<SingleFile>(dir, "file"), Lane<MultiFile>(dir, "dir"), Lane<MultiFileMvcc>(dir, "mvcc")),
        met_(met) {}

  void go(int rounds) {
    each([](auto& l) { ASSERT_TRUE(l.db); });
    if (::testing::Test::HasFatalFailure()) return;
    for (int round = 0; round < rounds && !failed_ && !::testing::Test::HasFatalFailure(); ++round) {
      if (pick(4) == 0) names_outside_a_transaction();
      transaction();
      if (pick(3) == 0) {
        const bool open = pick(2) == 0;
        each([&](auto& l) { l.set_reader(open); });
        reader_open_ = open;
      }
      if (pick(4) == 0) {
        ++met_["fold"];
        const int way = static_cast<int>(pick(3));
        each([&](auto& l) { l.fold(way); });
        folded();
        compare("fold");
      }
      if (pick(6) == 0) {
        ++met_["reopen"];
        each([](auto& l) { l.reopen(); });
        reopened_ = true;
        compare("reopen");
      }
    }
    if (failed_) return;
    each([](auto& l) { l.fold(0); });
    folded();
    compare("final fold");
    each([](auto& l) { l.reopen(); });
    reopened_ = true;
    compare("final reopen");
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  Lane<SingleFile>& file() { return std::get<0>(lanes_); }

  template <class Fn>
  void each(Fn&& fn) {
    std::apply([&](auto&... l) { (fn(l), ...); }, lanes_);
  }
  // Runs fn on every lane and expects one answer from all of them.
  template <class Fn>
  void agree(const std::string& what, Fn&& fn) {
    std::array<std::string, 3> answers;
    size_t i = 0;
    each([&](auto& l) { answers[i++] = fn(l); });
    log_.push_back(what);
    failed_ |= answers[0] != answers[1] || answers[0] != answers[2];
    EXPECT_EQ(answers[0], answers[1]) << "directory: " << what << log();
    EXPECT_EQ(answers[0], answers[2]) << "directory with MVCC: " << what << log();
  }

  // The operations since the last comparison, for a failure message.
  std::string log() const {
    std::string text = "\n  after:";
    for (const std::string& op : log_) text += "\n    " + op;
    return text;
  }

  std::vector<Logical> read_nodes() const {
    std::vector<Logical> out;
    for (Logical l = 0; l < fates_.size(); ++l) {
      if (fates_[l] != Fate::Gone) out.push_back(l);
    }
    out.insert(out.end(), std::begin(kPhantoms), std::end(kPhantoms));
    return out;
  }

  void compare(const char* when) {
    const std::vector<Logical> nodes = read_nodes();
    log_.push_back(when);
    std::array<std::string, 3> dumps;
    size_t i = 0;
    each([&](auto& l) { dumps[i++] = l.dump(nodes, triples_, listed_deleted_); });
    const std::string file = comparable(dumps[0], "file", "dir"), dir = comparable(dumps[1], "file", "dir");
    const std::string dir2 = comparable(dumps[1], "dir", "mvcc"), mvcc = comparable(dumps[2], "dir", "mvcc");
    failed_ |= file != dir || dir2 != mvcc;
    EXPECT_TRUE(file == dir) << when << ", directory:" << first_difference(file, dir) << log();
    EXPECT_TRUE(dir2 == mvcc) << when << ", directory with MVCC" << (reader_open_ ? " (a reader open)" : "") << ':'
                              << first_difference(dir2, mvcc) << log();
    {
      // The two directory modes log the same calls in the same records (type and payload; the
      // readers only the MVCC lane holds open take transaction ids of their own).
      auto records = [](auto& l) {
        std::vector<std::string> out;
        auto scan = read_wal_segment(join_path(join_path(l.dir.file(l.name), kWalDirName),
                                               wal_segment_filename(l.db->manifest().active_wal_seg)));
        EXPECT_TRUE(scan.ok());
        if (!scan.ok()) return out;
        for (const WalRecord& r : scan->records) {
          std::string t = std::to_string(r.record_type) + ":";
          for (uint8_t b : r.payload) t += " " + std::to_string(b);
          out.push_back(std::move(t));
        }
        return out;
      };
      const auto plain = records(std::get<1>(lanes_)), versioned = records(std::get<2>(lanes_));
      EXPECT_EQ(plain, versioned) << when << log();
      failed_ |= plain != versioned;
    }
    // What the layouts must agree on besides each other: an edge added back after a deletion that
    // took its properties reads none of them until one is written again.
    for (const auto& [s, t, d] : added_back_) {
      if (fates_[s] == Fate::Gone || fates_[d] == Fate::Gone) continue;
      each([&](auto& l) {
        auto view = l.db->read();
        const NodeId src = l.id_of(s), dst = l.id_of(d);
        auto props = view.get_edge_props(src, t, dst);
        EXPECT_TRUE(!props || props->empty()) << when << ", " << l.name << ": " << run_name(s) << '-' << t << '-'
                                              << run_name(d) << " kept a property of its deleted self" << log();
        for (PropKeyId k = 1; k <= kPropKeys; ++k) {
          EXPECT_FALSE(view.get_edge_prop(src, t, dst, k).has_value()) << when << ", " << l.name << ": " << run_name(s)
                                                                        << '-' << t << '-' << run_name(d) << " key " << k << log();
        }
      });
    }
  }

  // Whether a write other than a deletion may name the node: one that lives in the transaction's
  // view of the database, an id no layout hands out, or a node the transaction deleted.
  bool writable(Logical l) const {
    if (l >= kPhantom || fates_[l] == Fate::Live || fates_[l] == Fate::Created) return true;
    return deleted_here_.count(l) != 0;
  }
  Logical target() {
    if (pick(12) == 0) return kPhantoms[pick(2)];
    std::vector<Logical> named;
    for (Logical l = 0; l < fates_.size(); ++l) {
      if (writable(l)) named.push_back(l);
    }
    if (named.empty()) return kPhantoms[pick(2)];
    return named[pick(static_cast<uint32_t>(named.size()))];
  }
  // A node a node deletion may name: one the transaction's view holds, or one it deleted itself;
  // now and then one deleted before (see the opening comment for which).
  Logical existing() {
    if (!registry().differs(kRecordsAbsentDeletions) && pick(10) == 0) return kPhantoms[pick(2)];
    std::vector<Logical> named;
    const bool dead = pick(4) == 0;
    for (Logical l = 0; l < fates_.size(); ++l) {
      if (dead ? fates_[l] == Fate::Dead && !written_dead_.count(l)
               : fates_[l] == Fate::Live || fates_[l] == Fate::Created || fates_[l] == Fate::Deleted) {
        named.push_back(l);
      }
    }
    if (dead && !named.empty() && pick(2) == 0) {
      // Mostly one that an edge added since its deletion still names.
      std::vector<Logical> reached;
      for (const EdgeTriple& e : file().db->read().list_edges(std::nullopt)) {
        for (NodeId end : {e.src, e.dst}) {
          auto l = file().logical_of.find(end);
          if (l != file().logical_of.end() && std::find(named.begin(), named.end(), l->second) != named.end()) {
            reached.push_back(l->second);
          }
        }
      }
      if (!reached.empty()) return reached[pick(static_cast<uint32_t>(reached.size()))];
    }
    return named.empty() ? kNone : named[pick(static_cast<uint32_t>(named.size()))];
  }
  // Any node an edge deletion may name: also the dead ones.
  Logical any() {
    if (pick(10) == 0) return kPhantoms[pick(2)];
    std::vector<Logical> named;
    for (Logical l = 0; l < fates_.size(); ++l) {
      if (fates_[l] != Fate::Gone) named.push_back(l);
    }
    if (named.empty()) return kPhantoms[pick(2)];
    return named[pick(static_cast<uint32_t>(named.size()))];
  }
  // An edge the single file reads now (it sees the open transaction's writes) about half the
  // time, else any pair.
  Triple edge_or_pair() {
    if (pick(2) == 0) {
      std::vector<Triple> edges;
      for (const EdgeTriple& e : file().db->read().list_edges(std::nullopt)) {
        auto s = file().logical_of.find(e.src), d = file().logical_of.find(e.dst);
        if (s == file().logical_of.end() || d == file().logical_of.end()) continue;
        if (!writable(s->second) || !writable(d->second)) continue;
        edges.emplace_back(s->second, e.etype, d->second);
      }
      if (!edges.empty()) return edges[pick(static_cast<uint32_t>(edges.size()))];
    }
    const Logical s = target();
    return {s, 1 + pick(kTypes), pick(5) == 0 ? s : target()};
  }

  // An edge the single file reads properties on, if there is one, else any edge or pair.
  Triple edge_with_props() {
    std::vector<Triple> edges;
    auto view = file().db->read();
    for (const EdgeTriple& e : view.list_edges(std::nullopt)) {
      auto s = file().logical_of.find(e.src), d = file().logical_of.find(e.dst);
      if (s == file().logical_of.end() || d == file().logical_of.end()) continue;
      if (!writable(s->second) || !writable(d->second)) continue;
      auto props = view.get_edge_props(e.src, e.etype, e.dst);
      if (props && !props->empty()) edges.emplace_back(s->second, e.etype, d->second);
    }
    if (edges.empty()) return edge_or_pair();
    return edges[pick(static_cast<uint32_t>(edges.size()))];
  }
  // Whether the single file (which sees the open transaction's writes) reads properties on the
  // edge.
  bool edge_has_props(Logical s, ETypeId t, Logical d) {
    if (s >= kPhantom || d >= kPhantom || fates_[s] == Fate::Gone || fates_[d] == Fate::Gone) return false;
    auto props = file().db->read().get_edge_props(file().id_of(s), t, file().id_of(d));
    return props && !props->empty();
  }

  PropValue value() {
    switch (pick(7)) {
      case 0: return PropValue::null();
      case 1: return PropValue::boolean(pick(2) == 0);
      case 2: return PropValue::floating(0.5 * pick(9));
      case 3: return PropValue::string(pick(3) == 0 ? "" : std::string(1 + pick(3), 'x'));
      case 4: return PropValue::vector({1.0f, static_cast<float>(pick(4))});
      default: return PropValue::integer(static_cast<int64_t>(pick(100)) - 50);
    }
  }

  void names_outside_a_transaction() {
    const NameKind kind = static_cast<NameKind>(pick(3));
    const char* n = kNames[pick(static_cast<uint32_t>(std::size(kNames)))];
    agree("get_or_create " + std::to_string(static_cast<int>(kind)) + " '" + n + "'", [&](auto& l) {
      uint32_t id = 0;
      switch (kind) {
        case NameKind::Label: id = *l.db->get_or_create_label(n); break;
        case NameKind::EdgeType: id = *l.db->get_or_create_etype(n); break;
        case NameKind::PropKey: id = *l.db->get_or_create_propkey(n); break;
      }
      return std::to_string(id);
    });
  }

  // A fold empties the single file's change set: no node is listed as deleted or created in it.
  void folded() {
    listed_deleted_.clear();
    created_since_fold_.clear();
  }

  void transaction() {
    log_.clear();
    written_.clear();
    added_back_here_.clear();
    written_triples_.clear();
    to_add_back_here_.clear();
    deleted_here_.clear();
    const std::set<Logical> listed_before = listed_deleted_, created_before = created_since_fold_;
    each([](auto& l) { l.begin(); });
    if (::testing::Test::HasFatalFailure()) return;
    // Decided first: definitions only go into transactions that commit.
    const bool commit = pick(5) != 0;
    const int n = 1 + static_cast<int>(pick(14));
    for (int i = 0; i < n && !failed_ && !::testing::Test::HasFatalFailure(); ++i) {
      step(commit);
      // Layouts that all see their own writes read alike inside the transaction too.
      if (!registry().differs(kSeesOwnWrites)) compare("step");
    }
    if (reader_open_ && commit) ++met_["commit beside an open reader"];
    agree(commit ? "commit" : "rollback", [&](auto& l) { return l.end(commit); });
    if (!commit) {
      ++met_["rollback"];
      listed_deleted_ = listed_before;
      created_since_fold_ = created_before;
    }
    if (commit) {
      for (const Triple& e : written_triples_) added_back_.erase(e);
      added_back_.insert(added_back_here_.begin(), added_back_here_.end());
      to_add_back_.insert(to_add_back_.end(), to_add_back_here_.begin(), to_add_back_here_.end());
    }
    for (Fate& f : fates_) {
      if (f == Fate::Created) f = commit ? Fate::Live : Fate::Dead;
      if (f == Fate::Deleted) f = commit ? Fate::Dead : Fate::Live;
    }
    compare(commit ? "commit" : "rollback");
  }

  void create() {
    std::optional<std::string> key;
    if (pick(3) != 0) {
      key = kKeys[pick(static_cast<uint32_t>(std::size(kKeys)))];
      if (key->empty()) ++met_["empty key"];
      if (auto holder = keys_.find(*key); holder != keys_.end() && fates_[holder->second] == Fate::Dead) {
        ++met_["key given again after its node was deleted"];
      }
    }
    std::vector<std::pair<PropKeyId, PropValue>> props;
    if (pick(3) == 0) {
      for (uint32_t i = pick(3); i > 0; --i) props.emplace_back(1 + pick(kPropKeys), value());
    }
    const Logical l = static_cast<Logical>(fates_.size());
    fates_.push_back(Fate::Created);
    created_since_fold_.insert(l);
    log_.push_back("create_node " + run_name(l) + (key ? " '" + *key + "'" : "") +
                   (props.empty() ? "" : " with properties"));
    if (key) keys_[*key] = l;
    std::array<NodeId, 3> got{};
    size_t i = 0;
    each([&](auto& lane) {
      std::vector<std::pair<PropKeyId, PropValue>> own = props;
      DbResult<NodeId> id = NodeId{0};
      if (props.empty()) {
        id = lane.tx->create_node(key);
      } else if (CreationResult with = lane.tx->create_node(key, own); with.ok()) {
        id = *with;
      } else {
        id = db_err(std::move(with).error().error);
      }
      EXPECT_TRUE(id.ok()) << lane.name << ": " << id.error().message();
      got[i++] = id.ok() ? *id : 0;
      if (!id.ok()) return;
      auto [slot, fresh] = lane.logical_of.try_emplace(*id, l);
      if (!fresh) {
        // The id came back after a reopen: whatever the run named by it is no longer read.
        EXPECT_TRUE(reopened_) << lane.name << " handed out id " << *id << " twice";
        fates_[slot->second] = Fate::Gone;
        slot->second = l;
      }
      lane.ids.push_back(*id);
    });
    if (!reopened_ || !registry().differs(kReusesIds)) {
      EXPECT_EQ(got[0], got[1]) << "directory: the id of a new node";
      EXPECT_EQ(got[0], got[2]) << "directory with MVCC: the id of a new node";
    }
  }

  void step(bool commit) {
    const uint32_t op = pick(24);
    const ETypeId t = 1 + pick(kTypes);
    const PropKeyId k = 1 + pick(kPropKeys);
    std::ostringstream what;
    if (op < 4) {
      create();
      return;
    }
    auto write = [&](auto&& fn) { agree(what.str(), [&](auto& l) { return answer(fn(l)); }); };
    // The nodes this write names (for the count of deletions that follow writes).
    auto names = [&](Logical a, Logical b = kNone) {
      written_.insert(a);
      if (b != kNone) written_.insert(b);
      if (deleted_here_.count(a) || deleted_here_.count(b)) ++met_["write to a node after its transaction deleted it"];
    };
    // A node write (property, label, vector) to a node after its deletion: such a node is not
    // deleted again where the layouts part on what a second deletion drops.
    auto node_write = [&](Logical n) {
      names(n);
      if (deleted_here_.count(n) && registry().differs(kSecondDeletionDrops)) written_dead_.insert(n);
    };
    switch (op) {
      case 4: {
        const Logical n = existing();
        if (n == kNone) return;
        {
          const NodeId id = file().id_of(n);
          auto view = file().db->read();
          if (!view.get_out_edges(id).empty() || !view.get_in_edges(id).empty()) ++met_["node deleted with its edges"];
        }
        if (written_.count(n)) ++met_["node deleted after writes to it in its transaction"];
        bool named_by_edge = false;
        for (const EdgeTriple& e : file().db->read().list_edges(std::nullopt)) {
          named_by_edge |= e.src == file().id_of(n) || e.dst == file().id_of(n);
        }
        what << "delete_node " << run_name(n);
        write([&](auto& l) { return l.tx->delete_node(l.id_of(n)); });
        // The single file's change set lists the node as deleted unless the deletion took it from
        // the nodes created since the last fold.
        if (!created_since_fold_.erase(n)) listed_deleted_.insert(n);
        if (n >= kPhantom) return;
        if (fates_[n] == Fate::Dead && !deleted_here_.count(n)) {
          // Deleted again: the edges added to it since go with it. Nothing names it afterwards.
          ++met_["node deleted again by a later transaction"];
          if (named_by_edge) ++met_["node deleted again with edges naming it"];
          return;
        }
        switch (fates_[n]) {
          case Fate::Live:
            fates_[n] = Fate::Deleted;
            break;
          case Fate::Deleted:
            ++met_["node deleted twice by its transaction"];
            break;
          case Fate::Created:
            fates_[n] = Fate::Dead;
            if (pick(2) == 0) {
              // And named by an edge at once: it outlives this transaction, which a later
              // deletion of the node then takes.
              deleted_here_.insert(n);
              const Logical s = target();
              triples_.emplace(s, 1, n);
              ++met_["edge added to a node its transaction deleted"];
              log_.push_back(what.str());
              std::ostringstream add;
              add << "add_edge " << run_name(s) << " 1 " << run_name(n);
              agree(add.str(), [&](auto& l) { return answer(l.tx->add_edge(l.id_of(s), 1, l.id_of(n))); });
            }
            break;
          case Fate::Dead:  // created here and deleted: the second deletion lists it as deleted
            ++met_["node deleted twice by its transaction"];
            break;
          default: break;
        }
        deleted_here_.insert(n);
        return;
      }
      case 5:
      case 6:
      case 7: {
        auto [s, t2, d] = edge_or_pair();
        if (pick(3) == 0) t2 = 1 + pick(kTypes);
        if (!to_add_back_.empty() && pick(2) == 0) {
          const auto [s2, t3, d2] = to_add_back_.back();
          to_add_back_.pop_back();
          if (writable(s2) && writable(d2)) {
            ++met_["edge with properties added back after its deletion"];
            std::tie(s, t2, d) = std::tie(s2, t3, d2);
            added_back_here_.emplace(s, t2, d);
          }
        }
        const bool loop = s == d;
        if (loop) ++met_["self-loop"];
        {
          const NodeId src = file().id_of(s), dst = file().id_of(d);
          auto view = file().db->read();
          for (ETypeId other = 1; other <= kTypes; ++other) {
            if (other != t2 && view.edge_exists(src, other, dst)) ++met_["parallel edge"];
          }
          if (view.edge_exists(src, t2, dst)) ++met_["edge added again"];
          // A directory answers a committed property of a triple that is not an edge.
          auto& dir = std::get<1>(lanes_);
          auto committed = dir.db->read();
          for (PropKeyId k2 = 1; k2 <= kPropKeys; ++k2) {
            if (!view.edge_exists(src, t2, dst) && committed.get_edge_prop(dir.id_of(s), t2, dir.id_of(d), k2)) {
              ++met_["edge added under a property"];
            }
          }
        }
        triples_.emplace(s, t2, d);
        names(s, d);
        if (deleted_here_.count(s) || deleted_here_.count(d)) ++met_["edge added to a node its transaction deleted"];
        if (listed_deleted_.count(s) || listed_deleted_.count(d)) ++met_["edge into a node listed as deleted"];
        what << "add_edge " << run_name(s) << ' ' << t2 << ' ' << run_name(d);
        write([&](auto& l) { return l.tx->add_edge(l.id_of(s), t2, l.id_of(d)); });
        return;
      }
      case 8: {
        auto [s, t2, d] = pick(4) == 0 ? Triple{any(), t, any()} : pick(2) == 0 ? edge_with_props() : edge_or_pair();
        triples_.emplace(s, t2, d);
        const bool had_props = edge_has_props(s, t2, d);
        what << "delete_edge " << run_name(s) << ' ' << t2 << ' ' << run_name(d);
        write([&](auto& l) { return l.tx->delete_edge(l.id_of(s), t2, l.id_of(d)); });
        if (!had_props || !writable(s) || !writable(d)) return;
        if (pick(2) == 0) {
          // Added back at once: the edge is there again, its properties are not.
          ++met_["edge with properties deleted and added back"];
          log_.push_back(what.str());
          std::ostringstream again;
          again << "add_edge " << run_name(s) << ' ' << t2 << ' ' << run_name(d);
          agree(again.str(), [&](auto& l) { return answer(l.tx->add_edge(l.id_of(s), t2, l.id_of(d))); });
          added_back_here_.emplace(s, t2, d);
        } else {
          to_add_back_here_.emplace_back(s, t2, d);  // by a later transaction
        }
        return;
      }
      case 9:
      case 10: {
        const Logical n = target();
        const PropValue v = value();
        node_write(n);
        what << "set_node_prop " << run_name(n) << ' ' << k << ' ' << prop_text(v);
        write([&](auto& l) { return l.tx->set_node_prop(l.id_of(n), k, v); });
        return;
      }
      case 11: {
        const Logical n = target();
        node_write(n);
        what << "delete_node_prop " << run_name(n) << ' ' << k;
        write([&](auto& l) { return l.tx->delete_node_prop(l.id_of(n), k); });
        return;
      }
      case 12:
      case 13: {
        auto [s, t2, d] = edge_or_pair();
        if (!file().db->read().edge_exists(file().id_of(s), t2, file().id_of(d))) ++met_["property on a pair that is not an edge"];
        triples_.emplace(s, t2, d);
        const PropValue v = value();
        names(s, d);
        added_back_here_.erase(Triple{s, t2, d});
        written_triples_.emplace(s, t2, d);
        std::erase(to_add_back_, Triple{s, t2, d});
        std::erase(to_add_back_here_, Triple{s, t2, d});
        what << "set_edge_prop " << run_name(s) << ' ' << t2 << ' ' << run_name(d) << ' ' << k << ' ' << prop_text(v);
        write([&](auto& l) { return l.tx->set_edge_prop(l.id_of(s), t2, l.id_of(d), k, v); });
        return;
      }
      case 14: {
        auto [s, t2, d] = edge_or_pair();
        triples_.emplace(s, t2, d);
        names(s, d);
        what << "delete_edge_prop " << run_name(s) << ' ' << t2 << ' ' << run_name(d) << ' ' << k;
        write([&](auto& l) { return l.tx->delete_edge_prop(l.id_of(s), t2, l.id_of(d), k); });
        return;
      }
      case 15:
      case 16:
      case 17: {
        const Logical n = target();
        const LabelId label = 1 + pick(kLabels);
        const bool add = op != 17;
        node_write(n);
        what << (add ? "add_node_label " : "remove_node_label ") << run_name(n) << ' ' << label;
        write([&](auto& l) {
          return add ? l.tx->add_node_label(l.id_of(n), label) : l.tx->remove_node_label(l.id_of(n), label);
        });
        return;
      }
      case 18:
      case 19: {
        const Logical n = target();
        const auto [key, dims] = kVectorKeys[pick(2)];
        // Now and then a vector a store refuses: of another dimension, or all zeros.
        std::vector<float> v(pick(10) == 0 ? dims + 1 : dims);
        if (v.size() != dims) ++met_["vector of another dimension"];
        if (pick(12) != 0) {
          for (float& x : v) x = static_cast<float>(pick(5)) - 2.0f;
          v[0] = 3.0f;
        } else {
          ++met_["vector of zeros"];
        }
        node_write(n);
        what << "set_node_vector " << run_name(n) << ' ' << key << ' ' << prop_text(PropValue::vector(v));
        write([&](auto& l) { return l.tx->set_node_vector(l.id_of(n), key, v); });
        return;
      }
      case 20: {
        const Logical n = target();
        const PropKeyId key = kVectorKeys[pick(2)].first;
        node_write(n);
        what << "delete_node_vector " << run_name(n) << ' ' << key;
        write([&](auto& l) { return l.tx->delete_node_vector(l.id_of(n), key); });
        return;
      }
      default: {
        if (!commit && registry().differs(kDefinitionsAtOnce)) {
          create();
          return;
        }
        const NameKind kind = static_cast<NameKind>(pick(3));
        const char* name = kNames[pick(static_cast<uint32_t>(std::size(kNames)))];
        what << "define " << static_cast<int>(kind) << " '" << name << "'";
        agree(what.str(), [&](auto& l) {
          DbResult<uint32_t> id = kind == NameKind::Label      ? l.tx->define_label(name)
                                  : kind == NameKind::EdgeType ? l.tx->define_etype(name)
                                                               : l.tx->define_propkey(name);
          return id.ok() ? std::to_string(*id) : answer(id);
        });
        return;
      }
    }
  }

  std::mt19937 rng_;
  std::tuple<Lane<SingleFile>, Lane<MultiFile>, Lane<MultiFileMvcc>> lanes_;
  std::map<std::string, int>& met_;
  std::vector<Fate> fates_;                 // per run name
  std::map<std::string, Logical> keys_;     // each key's latest holder
  std::set<Triple> triples_;
  std::set<Logical> written_;  // nodes the open transaction wrote to
  std::set<Logical> deleted_here_;  // nodes the open transaction deleted
  // The nodes the single file's change set lists as deleted (held by its snapshot when deleted,
  // or deleted again), and those it holds as created: both since the last fold.
  std::set<Logical> listed_deleted_;
  std::set<Logical> created_since_fold_;
  // Nodes written to (a property, a label, a vector) after their deletion.
  std::set<Logical> written_dead_;
  // Edges with properties deleted by a transaction, for a later one to add back.
  std::vector<Triple> to_add_back_;
  std::vector<Triple> to_add_back_here_;  // deleted by the open transaction
  // Edges added back after a deletion that took their properties, and no property written to
  // them since: committed, and by the open transaction.
  std::set<Triple> added_back_;
  std::set<Triple> added_back_here_;
  std::set<Triple> written_triples_;  // triples the open transaction set a property on
  bool reopened_ = false;
  bool reader_open_ = false;
  std::vector<std::string> log_;
  bool failed_ = false;
};

// The runs commit and fold often and test nothing of durability: in a file system in memory,
// where the machine has one, their syncs cost nothing and the runs take a tenth of the time.
std::string scratch_parent() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

TEST(LayoutDifferentialTest, SeededRunsReadAlikeOnEveryLayout) {
  uint32_t seeds = kDefaultSeeds;
  if (const char* s = std::getenv("TOVIK_LAYOUT_SEEDS")) seeds = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  std::map<std::string, int> met;
  for (uint32_t seed = 1; seed <= seeds && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir(scratch_parent());
    SeededRun(seed, dir, met).go(12);
  }
  // The cases the runs are biased towards all came up.
  if (seeds < kDefaultSeeds || HasFailure()) return;
  for (const char* c : {"fold", "reopen", "rollback", "commit beside an open reader", "empty key",
                        "key given again after its node was deleted", "node deleted with its edges", "self-loop",
                        "parallel edge", "edge added again", "edge added under a property",
                        "property on a pair that is not an edge", "node deleted after writes to it in its transaction",
                        "write to a node after its transaction deleted it", "edge added to a node its transaction deleted",
                        "edge into a node listed as deleted",
                        "node deleted twice by its transaction", "node deleted again by a later transaction",
                        "node deleted again with edges naming it",
                        "edge with properties deleted and added back",
                        "edge with properties added back after its deletion",
                        "vector of another dimension", "vector of zeros"}) {
    EXPECT_GT(met[c], 0) << c;
  }
}

}  // namespace
}  // namespace tovik
