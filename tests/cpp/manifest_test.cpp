/*
 * Checks that VectorManifest reads its JSON record, writes it back and resolves vector ids to
 * stored floats. Valid texts go through parse_ok, which hands back the manifest for field-by-field
 * or whole-value comparison. Invalid ones go through parse_error, which reduces the outcome to one
 * string of message, line and column. Each text given to parse_error is also read with
 * ManifestParts::NodeMap, so a partial read that skips data must still report the same first
 * error. The later tests derive their inputs from valid records by splicing, cutting or
 * overwriting bytes, so an edit to a fixture shifts the expected positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vector/store.h"

namespace tovik {
namespace {

// A hand-written manifest: two fragments, vector 1 deleted (bit 1 of fragment 0), vector 3 in a
// second fragment, mixed number forms in the data.
const char* const kFixture = R"({
  "config": {"dimensions": 2, "metric": "Euclidean", "row_group_size": 2,
             "fragment_target_size": 3, "normalize_on_insert": false},
  "fragments": [
    {"id": 0, "state": "Sealed",
     "row_groups": [{"id": 0, "count": 2, "data": [1, 2, 3.5, -4]},
                    {"id": 1, "count": 1, "data": [5, 6e0]}],
     "total_vectors": 3, "deletion_bitmap": [2], "deleted_count": 1},
    {"id": 1, "state": {"Active": null},
     "row_groups": [{"id": 0, "count": 1, "data": [7.0, 8]}],
     "total_vectors": 1, "deletion_bitmap": [0], "deleted_count": 0}
  ],
  "active_fragment_id": 1, "total_vectors": 4, "total_deleted": 1, "next_vector_id": 4,
  "node_to_vector": {"100": 0, "102": 2, "103": 3},
  "vector_to_node": {"0": 100, "2": 102, "3": 103},
  "vector_locations": {"0": {"fragment_id": 0, "local_index": 0},
                       "2": {"fragment_id": 0, "local_index": 2},
                       "3": {"fragment_id": 1, "local_index": 0}}
})";

// The same record with every record in array form.
const char* const kFixtureArrays =
    R"([[2,"Euclidean",2,3,false],)"
    R"([[0,"Sealed",[[0,2,[1,2,3.5,-4]],[1,1,[5,6]]],3,[2],1],[1,{"Active":null},[[0,1,[7,8]]],1,[0],0]],)"
    R"(1,4,1,4,{"100":0,"102":2,"103":3},{"0":100,"2":102,"3":103},{"0":[0,0],"2":[0,2],"3":[1,0]}])";

// The same again, forms mixed at every level, members in reverse order, an unknown member holding a
// nested array of objects.
const char* const kFixtureMixed =
    R"({"vector_locations":{"3":{"local_index":0,"fragment_id":1},"2":[0,2],"0":[0,0]},)"
    R"("vector_to_node":{"3":103,"2":102,"0":100},"node_to_vector":{"103":3,"102":2,"100":0},)"
    R"("unknown":[[{"a":[{}]},{"b":null}],[]],)"
    R"("next_vector_id":4,"total_deleted":1,"total_vectors":4,"active_fragment_id":1,)"
    R"("fragments":[{"deleted_count":1,"deletion_bitmap":[2],"total_vectors":3,)"
    R"("row_groups":[[0,2,[1,2,3.5,-4]],{"data":[5,6],"count":1,"id":1}],"state":{"Sealed":null},"id":0},)"
    R"([1,"Active",[[0,1,[7,8]]],1,[0],0]],)"
    R"("config":[2,{"Euclidean":null},2,3,false]})";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// On a failed parse it records the failure and hands back a default manifest, so a caller carries
// on with empty containers and has to allow for that before indexing. The error is read only in
// the failing case, since gtest evaluates the streamed message only then.
VectorManifest parse_ok(std::string_view text) {
  auto m = VectorManifest::from_json(text);
  EXPECT_TRUE(m.ok()) << m.error().display();
  return m.ok() ? *m : VectorManifest{};
}

// Also checks that a read keeping only the node map fails exactly where the full read fails.
std::string parse_error(std::string_view text) {
  // Success becomes the marker "<parsed>", so callers can compare either outcome as a plain
  // string. The comparison of the two reads covers message and position together, not just
  // success.
  auto m = VectorManifest::from_json(text);
  auto nodes = VectorManifest::from_json(text, ManifestParts::NodeMap);
  const std::string full = m.ok() ? "<parsed>" : m.error().display();
  EXPECT_EQ(nodes.ok() ? "<parsed>" : nodes.error().display(), full);
  return full;
}

TEST(ManifestTest, ReadsTheHandWrittenFixture) {
  const VectorManifest m = parse_ok(kFixture);
  EXPECT_EQ(m.config.dimensions, 2u);
  EXPECT_EQ(m.config.metric, DistanceMetric::Euclidean);
  EXPECT_EQ(m.config.row_group_size, 2u);
  EXPECT_EQ(m.config.fragment_target_size, 3u);
  EXPECT_FALSE(m.config.normalize_on_insert);
  ASSERT_EQ(m.fragments.size(), 2u);
  EXPECT_EQ(m.fragments[0].state, FragmentState::Sealed);
  // The fixture writes this state as {"Active": null} and the other as the plain string "Sealed";
  // both spellings of a variant must be accepted.
  EXPECT_EQ(m.fragments[1].state, FragmentState::Active);
  EXPECT_EQ(m.fragments[0].row_groups[0].data, (std::vector<float>{1, 2, 3.5f, -4}));
  EXPECT_EQ(m.fragments[0].deletion_bitmap, std::vector<uint32_t>{2});
  EXPECT_EQ(m.active_fragment_id, 1u);
  EXPECT_EQ(m.next_vector_id, 4u);
  EXPECT_EQ(m.node_to_vector.at(102), 2u);
  EXPECT_EQ(m.vector_locations.at(3), (VectorLocation{1, 0}));

  // Resolution: live vectors give their values; the deleted id has no location.
  EXPECT_EQ(std::vector<float>(m.resolve(0)->begin(), m.resolve(0)->end()), (std::vector<float>{1, 2}));
  EXPECT_FALSE(m.resolve(1));
  // With a row_group_size of 2, local index 2 falls in the second row group at position 0. Its two
  // floats are {5, 6}, so element 1 is 6.
  EXPECT_EQ((*m.resolve(2))[1], 6.0f);
  EXPECT_EQ((*m.resolve(3))[0], 7.0f);
  EXPECT_EQ(*m.node_of(3), 103u);
  EXPECT_FALSE(m.node_of(1));

  // Whole-manifest equality also covers the fields not checked one by one above, such as the
  // counters and the row group ids.
  EXPECT_EQ(parse_ok(kFixtureArrays), m);
  EXPECT_EQ(parse_ok(kFixtureMixed), m);
  // Member names are compared after their escapes are decoded.
  std::string escaped = kFixture;
  escaped.replace(escaped.find("\"config\""), 8, "\"con\\u0066ig\"");
  EXPECT_EQ(parse_ok(escaped), m);
}

// Uses the mixed fixture because its members run in reverse: the parts to be dropped come before
// the config, and an unknown member sits between them.
TEST(ManifestTest, ANodeMapReadKeepsTheConfigCountersAndNodes) {
  const VectorManifest full = parse_ok(kFixtureMixed);
  auto nodes = VectorManifest::from_json(kFixtureMixed, ManifestParts::NodeMap);
  ASSERT_TRUE(nodes.ok());
  // Starting from a default manifest makes the comparison strict in both directions. The
  // fragments, node_to_vector and vector_locations are left unset here, so the partial read must
  // leave them at their defaults.
  VectorManifest want;
  want.config = full.config;
  want.active_fragment_id = full.active_fragment_id;
  want.total_vectors = full.total_vectors;
  want.total_deleted = full.total_deleted;
  want.next_vector_id = full.next_vector_id;
  want.vector_to_node = full.vector_to_node;
  EXPECT_EQ(*nodes, want);
}

// Each case breaks one agreement between the location, the bitmap, the row group and the config,
// then expects an empty result. The fixture is parsed afresh before each change so that a refusal
// can't come from an earlier one.
TEST(ManifestTest, ResolutionRefusesWhatDoesNotAgree) {
  VectorManifest m = parse_ok(kFixture);
  m.fragments[0].deletion_bitmap = {1};  // vector 0 deleted although it has a location
  EXPECT_FALSE(m.resolve(0));
  m = parse_ok(kFixture);
  // Vector 2 sits at position 0 of this group, so even the first position must be refused once the
  // count is 0.
  m.fragments[0].row_groups[1].count = 0;  // position beyond the row group's count
  EXPECT_FALSE(m.resolve(2));
  m = parse_ok(kFixture);
  // One vector of 2 dimensions needs 2 floats and only 1 is left, so a view of the full vector
  // would run past the data.
  m.fragments[0].row_groups[1].data = {5};  // data shorter than count x dimensions
  EXPECT_FALSE(m.resolve(2));
  m = parse_ok(kFixture);
  m.config.row_group_size = 0;
  EXPECT_FALSE(m.resolve(0));
  m = parse_ok(kFixture);
  m.config.dimensions = UINT64_MAX;  // position x dimensions overflows
  EXPECT_FALSE(m.resolve(2));
  m = parse_ok(kFixture);
  // The fragments have ids 0 and 1, so id 9 names none of them.
  m.vector_locations[0].fragment_id = 9;
  EXPECT_FALSE(m.resolve(0));
}

// Builds the manifest through the store instead of by hand, with more vectors than one fragment's
// target size, a removal and a second insert for node 2, which is already present. Values such as
// 0.1f * n and -3e-7f have no exact short decimal form, so equality requires the writer to print
// enough digits to restore the same float.
TEST(ManifestTest, RoundTripsAStore) {
  VectorStoreConfig c;
  c.dimensions = 3;
  c.row_group_size = 2;
  c.fragment_target_size = 5;
  c.metric = DistanceMetric::DotProduct;
  VectorStore store(c);
  for (NodeId n = 0; n < 12; ++n) ASSERT_TRUE(store.insert(n, std::vector<float>{0.1f * n, 1, -3e-7f}).ok());
  store.remove(4);
  ASSERT_TRUE(store.insert(2, std::vector<float>{1, 1, 1}).ok());
  const std::string text = store.manifest().to_json();
  EXPECT_EQ(parse_ok(text), store.manifest());
}

// Covers how number text becomes f32. A value beyond f32's range, such as 1e39 against a maximum
// of about 3.4e38, gives infinity, while the error table below shows that 1e999, which is beyond
// f64 too, is refused as out of range.
TEST(ManifestTest, NumberConversions) {
  // Puts the given elements in place of the first row group's data and returns what was read. The
  // number of elements may differ from count x dimensions, because parsing accepts such a record
  // and it is resolve that refuses it. The empty check covers the default manifest that parse_ok
  // returns on failure.
  auto data_of = [](const std::string& elements) {
    std::string text = std::string(kFixtureArrays);
    const std::string from = "[1,2,3.5,-4]";
    text.replace(text.find(from), from.size(), "[" + elements + "]");
    VectorManifest m = parse_ok(text);
    return m.fragments.empty() ? std::vector<float>{} : m.fragments[0].row_groups[0].data;
  };
  // 1 and 1.0 give the same float.
  EXPECT_EQ(data_of("1,1.0,-0,1e39"),
            (std::vector<float>{1.0f, 1.0f, -0.0f, std::numeric_limits<float>::infinity()}));
  // Needed besides the comparison above because -0.0f == 0.0f, so a lost sign would go unnoticed
  // there.
  EXPECT_TRUE(std::signbit(data_of("-0")[0]));
  // Integers go to f32 directly: 2^60 + 2^36 + 1 rounds up to 2^60 + 2^37 (through f64 it would
  // become a tie and round down to 2^60).
  EXPECT_EQ(data_of("1152921573326323713")[0], std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
  // Other numbers go through f64: 1 + 2^-24 + 1.6e-19 becomes the f64 tie 1 + 2^-24, then 1.0f.
  EXPECT_EQ(data_of("1.00000005960464477550")[0], 1.0f);
  EXPECT_EQ(data_of("0.1")[0], 0.1f);
}

// Errors: the message and where it points. `needle` is the text whose last byte the error names.
TEST(ManifestTest, MalformedInputTable) {
  // Kept on a single line so that an error's column is simply its byte offset plus one.
  const std::string base =
      R"({"config":{"dimensions":2,"metric":"Cosine","row_group_size":4,"fragment_target_size":10,)"
      R"("normalize_on_insert":true},"fragments":[{"id":0,"state":"Active","row_groups":)"
      R"([{"id":0,"count":1,"data":[1,0]}],"total_vectors":1,"deletion_bitmap":[0],"deleted_count":0}],)"
      R"("active_fragment_id":0,"total_vectors":1,"total_deleted":0,"next_vector_id":1,)"
      R"("node_to_vector":{"5":0},"vector_to_node":{"0":5},"vector_locations":{"0":{"fragment_id":0,"local_index":0}}})";
  // If the base failed by itself, rows could report that error instead of the one they introduce,
  // so the test stops here.
  ASSERT_EQ(parse_error(base), "<parsed>");
  // Both lookups take the first match, so the strings carry enough context to be unambiguous. The
  // needle {"0":[0] includes its key, for instance, because a bare [0] occurs earlier as the
  // deletion bitmap.
  struct Row {
    std::string from, to;  // replace the first `from` in base by `to`
    std::string message;
    std::string needle;  // the error points at the last byte of its first occurrence
  };
  // Some rows move the leftover members into an unknown member "x", which keeps the rest of the
  // text well formed so that the intended error is the one found.
  const std::vector<Row> rows = {
      {R"("normalize_on_insert":true})", R"("normalize_on_insert":true,"metric":"Cosine"})",
       "duplicate field `metric`", R"(true,"metric")"},
      {R"(,"normalize_on_insert":true})", "}", "missing field `normalize_on_insert`", R"("fragment_target_size":10})"},
      {R"("config":{"dimensions":2,"metric":"Cosine","row_group_size":4,"fragment_target_size":10,)",
       R"("config":[4,"Cosine",1024,100000],"x":{)", "invalid length 4, expected struct VectorStoreConfig with 5 elements",
       "100000]"},
      {R"({"id":0,"state":"Active")", R"([0,"Active",[],0,[]],{"id":0,"state":"Active")",
       "invalid length 5, expected struct Fragment with 6 elements", "0,[]]"},
      {R"({"id":0,"count":1,"data":[1,0]})", "[0,1]", "invalid length 2, expected struct RowGroup with 3 elements", "[0,1]"},
      {R"({"fragment_id":0,"local_index":0})", "[0]", "invalid length 1, expected struct VectorLocation with 2 elements",
       R"({"0":[0])"},
      {R"({"fragment_id":0,"local_index":0})", "[0,0,0]", "trailing characters", "[0,0,0"},
      {R"({"fragment_id":0,"local_index":0})", "[0,0,]", "trailing comma", "[0,0,]"},
      {R"({"dimensions":2,)", R"(5,"x":{"dimensions":2,)", "invalid type: integer `5`, expected struct VectorStoreConfig",
       "\"config\":5"},
      {R"({"id":0,"state":"Active")", R"(true,{"id":0,"state":"Active")", "invalid type: boolean `true`, expected struct Fragment",
       "[true"},
      {R"({"id":0,"count":1,"data":[1,0]})", "null", "invalid type: null, expected struct RowGroup", "null"},
      {R"({"fragment_id":0,"local_index":0})", "1.5", "invalid type: floating point `1.5`, expected struct VectorLocation",
       "1.5"},
      {R"("metric":"Cosine")", R"("metric":"cosine")",
       "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`", R"("cosine")"},
      {R"("metric":"Cosine")", R"("metric":{"Foo":null})",
       "unknown variant `Foo`, expected one of `Cosine`, `Euclidean`, `DotProduct`", R"("Foo")"},
      {R"("state":"Active")", R"("state":"active")", "unknown variant `active`, expected `Active` or `Sealed`",
       R"("active")"},
      {R"("metric":"Cosine")", R"("metric":1)", "invalid type: integer `1`, expected variant identifier", R"("metric":1)"},
      {R"("metric":"Cosine")", R"("metric":[])", "invalid type: sequence, expected variant identifier", R"("metric":[)"},
      {R"("metric":"Cosine")", R"("metric":{"Cosine":1})", "invalid type: integer `1`, expected unit", R"("Cosine":1)"},
      {R"("metric":"Cosine")", R"("metric":{"Cosine":null,"Euclidean":null})", "expected `}`", R"(null,")"},
      {R"("metric":"Cosine")", R"("metric":{})", "invalid length 0, expected a map with a single key", R"("metric":{})"},
      {R"("dimensions":2)", R"("dimensions":-1)", "invalid value: integer `-1`, expected u64", "-1"},
      {R"("dimensions":2)", R"("dimensions":1.5)", "invalid type: floating point `1.5`, expected u64", "1.5"},
      {R"("dimensions":2)", R"("dimensions":1e3)", "invalid type: floating point `1000.0`, expected u64", "1e3"},
      {R"("dimensions":2)", R"("dimensions":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64", "18446744073709551616"},
      {R"("dimensions":2)", R"("dimensions":"2")", "invalid type: string \"2\", expected u64", R"("2")"},
      {R"("deletion_bitmap":[0])", R"("deletion_bitmap":[4294967296])",
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {R"("normalize_on_insert":true)", R"("normalize_on_insert":1)", "invalid type: integer `1`, expected a boolean",
       R"("normalize_on_insert":1)"},
      {R"("fragments":[)", R"("fragments":{"a":1},"x":[)", "invalid type: map, expected a sequence", R"("fragments":{)"},
      {R"("node_to_vector":{"5":0})", R"("node_to_vector":[])", "invalid type: sequence, expected a map",
       R"("node_to_vector":[)"},
      {R"("data":[1,0])", R"("data":[1,"a"])", "invalid type: string \"a\", expected f32", R"("a")"},
      {R"({"5":0})", R"({" 17":0})", "invalid value: expected key to be a number in quotes", R"({" )"},
      {R"({"5":0})", R"({"17 ":0})", "invalid value: expected key to be a number in quotes", R"({"17 )"},
      {R"({"5":0})", R"({"":0})", "invalid value: expected key to be a number in quotes", R"({"")"},
      {R"({"5":0})", R"({"1.0":0})", "invalid type: floating point `1.0`, expected u64", R"({"1.0")"},
      {R"({"5":0})", R"({"-1":0})", "invalid value: integer `-1`, expected u64", R"({"-1")"},
      {R"({"5":0})", R"({"01":0})", "invalid number", R"({"01)"},
      {R"({"5":0})", R"({5:0})", "key must be a string", R"({5)"},
      {R"({"5":0})", R"({"5":-3})", "invalid value: integer `-3`, expected u64", "-3"},
      {R"("total_vectors":1,"total_deleted")", R"("total_vectors":1,,"total_deleted")", "key must be a string", ",,"},
      {R"("data":[1,0])", R"("data":[1,0,])", "trailing comma", "0,]"},
      {R"("data":[1,0])", R"("data":[1 0])", "expected `,` or `]`", "[1 0"},
      {R"("active_fragment_id":0)", R"("active_fragment_id" 0)", "expected `:`", R"("active_fragment_id" 0)"},
      {R"("active_fragment_id":0)", R"("active_fragment_id":0 "x":1)", "expected `,` or `}`", R"(0 ")"},
      {R"("active_fragment_id":0)", R"("active_fragment_id":+0)", "expected value", R"(:+)"},
      {R"("active_fragment_id":0)", R"("active_fragment_id":1e999)", "number out of range", "1e999"},
  };
  for (const Row& row : rows) {
    std::string text = base;
    const size_t at = text.find(row.from);
    // Without a match, replace would throw instead of naming the stale row.
    ASSERT_NE(at, std::string::npos) << row.from;
    text.replace(at, row.from.size(), row.to);
    // Searched after the replacement, since the needle usually contains text that the replacement
    // brought in.
    const size_t needle = text.find(row.needle);
    ASSERT_NE(needle, std::string::npos) << row.needle;
    // The offset is zero-based and columns start at 1, so offset plus length is the column of the
    // needle's last byte. For "dimensions":-1 the needle -1 starts at offset 24 and has 2 bytes,
    // giving column 26.
    const std::string want = row.message + " at line 1 column " + std::to_string(needle + row.needle.size());
    EXPECT_EQ(parse_error(text), want) << text;
  }
}

TEST(ManifestTest, WholeTextErrors) {
  // Column 0 means that no byte of the line has been read.
  EXPECT_EQ(parse_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_error(" \n\t"), "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(parse_error("{}"), "missing field `config` at line 1 column 2");
  EXPECT_EQ(parse_error("[]"), "invalid length 0, expected struct VectorManifest with 9 elements at line 1 column 2");
  EXPECT_EQ(parse_error("\"x\""), "invalid type: string \"x\", expected struct VectorManifest at line 1 column 3");
  // The fixture is one line long, so the space takes column length + 1 and the brace, the first
  // surplus byte, length + 2.
  EXPECT_EQ(parse_error(std::string(kFixtureArrays) + " {}"),
            "trailing characters at line 1 column " + std::to_string(std::strlen(kFixtureArrays) + 2));
  EXPECT_EQ(parse_error(std::string(kFixture) + "\n[1]"), "trailing characters at line 20 column 1");
  EXPECT_EQ(parse_error(std::string(kFixture).substr(0, 40)), "EOF while parsing an object at line 2 column 38");
  // The position counts lines.
  std::string fixture = kFixture;
  fixture.replace(fixture.find("\"Sealed\""), 8, "\"Closed\"");
  EXPECT_EQ(parse_error(fixture), "unknown variant `Closed`, expected `Active` or `Sealed` at line 5 column 31");
}

TEST(ManifestTest, DeepNestingEndsInAnError) {
  const std::string deep(100000, '[');
  // The prefix is 9 bytes long and the error is at the 128th bracket, column 9 + 128 = 137. The
  // outer object counts as a level too, so 128 levels may be open and the 129th is refused.
  EXPECT_EQ(parse_error(R"({"extra":)" + deep), "recursion limit exceeded at line 1 column 137");
  // The first two brackets open the manifest and its config in array form. The third stands where
  // dimensions belongs, so the type error comes long before the depth limit.
  EXPECT_EQ(parse_error(deep), "invalid type: sequence, expected u64 at line 1 column 3");
  EXPECT_EQ(parse_error(R"({"config":{"dimensions":)" + deep),
            "invalid type: sequence, expected u64 at line 1 column 25");
  std::string objects = "[";
  // Each round adds 5 bytes after the leading bracket, so the 128th object opens at column 1 + 127
  // x 5 + 1 = 637, again the 129th level.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // The array and the config object take two levels; the skipped member nests the rest.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 637");
}

TEST(ManifestTest, TruncatedAndCorruptedTextNeverCrashes) {
  const std::string text = kFixture;
  for (size_t len = 0; len < text.size(); ++len) {
    // Only whitespace follows the final brace, so every shorter prefix is incomplete.
    if (text.find_first_not_of(" \n", len) == std::string::npos) break;
    // Going through parse_error means each cut also checks that the full and the partial read
    // agree on the error.
    EXPECT_NE(parse_error(text.substr(0, len)), "<parsed>") << len;
  }
  // Digits and a minus sign disturb numbers, and the punctuation disturbs the structure. The
  // backslash, the zero byte and 0x80, which can't start a UTF-8 character, disturb strings.
  const char replacements[] = {'0', '9', '-', '[', ']', '{', '}', '"', ',', ':', 'x', '\\', '\0', '\x80'};
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      // A fresh copy per replacement keeps the damage to one byte. The zero byte doesn't shorten
      // the text, because std::string carries its own length.
      std::string corrupt = text;
      corrupt[i] = c;
      auto m = VectorManifest::from_json(corrupt);
      // A replacement may leave the text valid, for example one digit for another, so neither
      // outcome is fixed in advance; the two reads just have to agree.
      EXPECT_EQ(VectorManifest::from_json(corrupt, ManifestParts::NodeMap).ok(), m.ok());
      if (m.ok()) {
        // Whatever parsed still resolves safely.
        for (uint64_t id = 0; id < 5; ++id) (void)m->resolve(id);
      } else {
        EXPECT_TRUE(m.error().has_position);
      }
    }
  }
}

}  // namespace
}  // namespace tovik
