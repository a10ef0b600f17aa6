// The export document and JSON Lines stream: exact text of both forms against hand-written
// fixtures, the property value conversions, the reader's error table, and the file writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "export/document.h"
#include "export/document_reader.h"
#include "import_reading.h"
#include "single_file_fixture.h"
#include "util/platform.h"

namespace tovik {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ExportedPropValue epv(std::string type, json::Value v) { return ExportedPropValue{std::move(type), std::move(v)}; }

// A Unix socket bound at `path`: its descriptor, or -1 where it could not be made.
int bound_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock >= 0 && ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

ExportedDatabase empty_doc() {
  ExportedDatabase d;
  d.exported_at = "0";
  return d;
}

// Two nodes, one edge, schema ids 1, 2 and 10 (the stream sorts them as text: 1, 10, 2).
ExportedDatabase sample_doc() {
  ExportedDatabase d;
  d.exported_at = "1700000000";
  d.schema.labels = {{1, "Person"}};
  d.schema.etypes = {{2, "KNOWS"}, {10, "LIKES"}, {1, "OWNS"}};
  d.schema.prop_keys = {{1, "name"}};
  ExportedNode a;
  a.id = 7;
  a.key = "alice";
  a.props["name"] = prop_value_to_exported(PropValue::string("A\"\\\t\x01/\xC3\xA9"));
  a.props["age"] = prop_value_to_exported(PropValue::integer(-9223372036854775807LL - 1));
  ExportedNode b;
  b.id = 18446744073709551615ull;
  ExportedEdge e;
  e.src = 7;
  e.dst = 18446744073709551615ull;
  e.etype = 2;
  e.etype_name = "KNOWS";
  e.props["w"] = prop_value_to_exported(PropValue::vector({0.1f, 0.5f}));
  d.nodes = {a, b};
  d.edges = {e};
  d.stats = {2, 1};
  return d;
}

constexpr char kSampleCompact[] =
    R"({"version":1,"exported_at":"1700000000","schema":{"labels":{"1":"Person"},"etypes":{"1":"OWNS","2":"KNOWS","10":"LIKES"},)"
    R"("prop_keys":{"1":"name"}},"nodes":[{"id":7,"key":"alice","props":{"age":{"type":"int","value":-9223372036854775808},)"
    R"("name":{"type":"string","value":"A\"\\\t\u0001/é"}}},{"id":18446744073709551615,"key":null,"props":{}}],)"
    R"("edges":[{"src":7,"dst":18446744073709551615,"etype":2,"etype_name":"KNOWS","props":{"w":{"type":"vector",)"
    R"("value":[0.10000000149011612,0.5]}}}],"stats":{"node_count":2,"edge_count":1}})";

constexpr char kSampleLines[] =
    "{\"type\":\"header\",\"data\":{\"exportedAt\":\"1700000000\",\"version\":1}}\n"
    "{\"type\":\"schema\",\"data\":{\"etypes\":{\"1\":\"OWNS\",\"10\":\"LIKES\",\"2\":\"KNOWS\"},\"labels\":{\"1\":\"Person\"},"
    "\"prop_keys\":{\"1\":\"name\"}}}\n"
    "{\"type\":\"node\",\"data\":{\"id\":7,\"key\":\"alice\",\"props\":{\"age\":{\"type\":\"int\",\"value\":-9223372036854775808},"
    "\"name\":{\"type\":\"string\",\"value\":\"A\\\"\\\\\\t\\u0001/é\"}}}}\n"
    "{\"type\":\"node\",\"data\":{\"id\":18446744073709551615,\"key\":null,\"props\":{}}}\n"
    "{\"type\":\"edge\",\"data\":{\"dst\":18446744073709551615,\"etype\":2,\"etype_name\":\"KNOWS\",\"props\":{\"w\":{\"type\":"
    "\"vector\",\"value\":[0.10000000149011612,0.5]}},\"src\":7}}\n";

TEST(ExportDocument, EmptyDocumentCompactAndPretty) {
  EXPECT_EQ(export_document_text(empty_doc(), false),
            R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},"nodes":[],"edges":[],)"
            R"("stats":{"node_count":0,"edge_count":0}})");
  EXPECT_EQ(export_document_text(empty_doc(), true),
            "{\n"
            "  \"version\": 1,\n"
            "  \"exported_at\": \"0\",\n"
            "  \"schema\": {\n"
            "    \"labels\": {},\n"
            "    \"etypes\": {},\n"
            "    \"prop_keys\": {}\n"
            "  },\n"
            "  \"nodes\": [],\n"
            "  \"edges\": [],\n"
            "  \"stats\": {\n"
            "    \"node_count\": 0,\n"
            "    \"edge_count\": 0\n"
            "  }\n"
            "}");
}

TEST(ExportDocument, SampleTextOfBothForms) {
  TempDir dir;
  const ExportedDatabase d = sample_doc();
  EXPECT_EQ(export_document_text(d, false), kSampleCompact);

  auto r = write_export_json(d, dir.file("out.json"), false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_count, 2);
  EXPECT_EQ(r->edge_count, 1);
  EXPECT_EQ(slurp(dir.file("out.json")), kSampleCompact);

  r = write_export_jsonl(d, dir.file("out.jsonl"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(slurp(dir.file("out.jsonl")), kSampleLines);

  // A vector in pretty text puts each component on a line of its own.
  ExportedDatabase v = empty_doc();
  ExportedNode n;
  n.id = 1;
  n.props["v"] = prop_value_to_exported(PropValue::vector({1.0f}));
  v.nodes = {n};
  EXPECT_NE(export_document_text(v, true).find("\"value\": [\n            1.0\n          ]"), std::string::npos)
      << export_document_text(v, true);
}

TEST(ExportDocument, FloatAndSpecialValueText) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1e-6, "1e-6"}, {0.00001, "0.00001"}, {3.0, "3.0"},
      {12.5, "12.5"}, {1.5e-7, "1.5e-7"}, {2.5e20, "2.5e+20"}, {-0.0, "-0.0"}, {0.0, "0.0"},
      {std::nan(""), "0"}, {std::numeric_limits<double>::infinity(), "0"}, {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Case& c : cases) {
    json::Value v = prop_value_to_exported(PropValue::floating(c.v)).value;
    EXPECT_EQ(json::to_string(v), c.text) << c.text;
  }
  auto vec = prop_value_to_exported(PropValue::vector({std::nanf(""), 0.1f, -std::numeric_limits<float>::infinity()}));
  EXPECT_EQ(vec.type, "vector");
  EXPECT_EQ(json::to_string(vec.value), "[0,0.10000000149011612,0]");
  EXPECT_EQ(json::to_string(prop_value_to_exported(PropValue::vector({})).value), "[]");
}

TEST(ExportDocument, ExportedToPropValueTable) {
  struct Case {
    const char* type;
    const char* value_json;
    PropValue expected;
  };
  const Case cases[] = {
      {"null", "5", PropValue::null()},
      {"bool", "true", PropValue::boolean(true)},
      {"bool", "1", PropValue::boolean(false)},
      {"int", "-9223372036854775808", PropValue::integer(std::numeric_limits<int64_t>::min())},
      {"int", "9223372036854775807", PropValue::integer(std::numeric_limits<int64_t>::max())},
      {"int", "9223372036854775808", PropValue::integer(0)},
      {"int", "18446744073709551615", PropValue::integer(0)},
      {"int", "1.5", PropValue::integer(0)},
      {"int", "1e3", PropValue::integer(0)},
      {"int", "\"7\"", PropValue::integer(0)},
      {"float", "3", PropValue::floating(3.0)},
      {"float", "0.1", PropValue::floating(0.1)},
      {"float", "null", PropValue::floating(0.0)},
      {"string", "\"x\"", PropValue::string("x")},
      {"string", "5", PropValue::string("")},
      {"vector", "[1, \"a\", 2.5, 1e300]", PropValue::vector({1.0f, 0.0f, 2.5f, std::numeric_limits<float>::infinity()})},
      {"vector", "{}", PropValue::vector({})},
      {"vector", "[0.10000000149011612]", PropValue::vector({0.1f})},
      {"Int", "5", PropValue::null()},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.value_json);
    ASSERT_TRUE(parsed.ok()) << c.value_json;
    EXPECT_EQ(exported_to_prop_value(epv(c.type, *parsed)), c.expected) << c.type << " " << c.value_json;
  }
  // "-0" reads as a float: negative zero, and so 0 as an int.
  auto neg_zero = json::parse("-0");
  PropValue f = exported_to_prop_value(epv("float", *neg_zero));
  EXPECT_TRUE(std::signbit(f.as_float()));
  EXPECT_EQ(exported_to_prop_value(epv("int", *neg_zero)), PropValue::integer(0));

  // Round trips: every kind back unchanged; NaN comes back as 0.0.
  const PropValue values[] = {PropValue::null(), PropValue::boolean(false), PropValue::integer(-3),
                              PropValue::floating(1e-300), PropValue::string("s"),
                              PropValue::vector({0.1f, -2.5f, 3e38f})};
  for (const PropValue& v : values) {
    auto text = json::to_string(prop_value_to_exported(v).value);
    auto back = json::parse(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(exported_to_prop_value(epv(prop_value_to_exported(v).type, *back)), v) << text;
  }
  EXPECT_EQ(exported_to_prop_value(prop_value_to_exported(PropValue::floating(std::nan("")))), PropValue::floating(0.0));
}

TEST(ExportDocument, ParsesWhatItWrites) {
  for (bool pretty : {false, true}) {
    auto parsed = parse_export_document(export_document_text(sample_doc(), pretty));
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(export_document_text(*parsed, false), kSampleCompact);
  }
}

TEST(ExportDocument, ReaderAcceptsOtherForms) {
  // Fields in any order, unknown fields skipped, optional key and etype_name missing, records as
  // arrays, repeated property names and schema ids keep the later value.
  auto d = parse_export_document(
      R"( {"stats":[0,0],"extra":{"a":[1,{"b":null}]},"edges":[[1,2,3,null,{}],{"props":{},"etype":4,"dst":6,"src":5}],)"
      R"("nodes":[{"props":{"p":{"type":"int","value":1},"p":["string","x"]},"id":9}],"schema":{"labels":{"3":"a","3":"b"},)"
      R"("etypes":{},"prop_keys":{}},"exported_at":"x","version":4294967295} )");
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->version, 4294967295u);
  ASSERT_EQ(d->nodes.size(), 1u);
  EXPECT_FALSE(d->nodes[0].key);
  EXPECT_EQ(exported_to_prop_value(d->nodes[0].props.at("p")), PropValue::string("x"));
  ASSERT_EQ(d->edges.size(), 2u);
  EXPECT_EQ(d->edges[1].src, 5u);
  EXPECT_FALSE(d->edges[1].etype_name);
  EXPECT_EQ(d->schema.labels.at(3), "b");
}

TEST(ExportDocument, ReaderErrorTable) {
  // Inside the value of a node property: five containers enclose it.
  const std::string nested_127 = std::string(122, '[') + std::string(122, ']');
  const std::string nested_128 = std::string(123, '[') + std::string(123, ']');
  const std::string base_head = R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},)";
  const std::string base_tail = R"("stats":{"node_count":0,"edge_count":0}})";
  auto doc = [&](const std::string& nodes, const std::string& edges = "[]") {
    return base_head + "\"nodes\":" + nodes + ",\"edges\":" + edges + "," + base_tail;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"{\"type\":\"header\",\"data\":{\"exportedAt\":\"0\",\"version\":1}}\n{\"type\":\"schema\"}\n",
       "missing field `version` at line 1 column 55"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"([1,"0"])", "invalid length 2, expected struct ExportedDatabase with 6 elements at line 1 column 7"},
      {doc("[[1,null]]"), "invalid length 2, expected struct ExportedNode with 3 elements at line 1 column 98"},
      {doc("[]", "[[1,2,3,null]]"), "invalid length 4, expected struct ExportedEdge with 5 elements at line 1 column 113"},
      {doc("[]") + " x", "trailing characters at line 1 column 145"},
      {doc("[{\"id\":-1,\"props\":{}}]"), "invalid value: integer `-1`, expected u64 at line 1 column 98"},
      {doc("[{\"id\":1,\"key\":5,\"props\":{}}]"), "invalid type: integer `5`, expected a string at line 1 column 105"},
      {doc("[{\"id\":1}]"), "missing field `props` at line 1 column 98"},
      {doc("[{\"id\":1,\"props\":{\"p\":{\"type\":\"int\"}}}]"), "missing field `value` at line 1 column 125"},
      {doc("[]", "[{\"src\":1,\"dst\":2,\"etype\":4294967296,\"props\":{}}]"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 136"},
      {doc("5"), "invalid type: integer `5`, expected a sequence at line 1 column 90"},
      {R"({"schema":{"labels":{"x":"a"}}})", "invalid value: expected key to be a number in quotes at line 1 column 23"},
      {R"({"schema":{"labels":{"4294967296":"a"}}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"5", "invalid type: integer `5`, expected struct ExportedDatabase at line 1 column 1"},
      {doc("[{\"id\":1,\"props\":{\"p\":{\"type\":\"vector\",\"value\":" + nested_128 + "}}}]"),
       "recursion limit exceeded at line 1 column 259"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto r = parse_export_document(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
    // The import's check of a file streams it, and refuses it alike.
    spit(dir.file("doc.json"), c.text);
    auto checked = check_export_document(dir.file("doc.json"));
    ASSERT_FALSE(checked.ok()) << c.text;
    EXPECT_EQ(checked.error().message(), "Serialization error: " + c.error) << c.text;
  }
  // 127 nested containers in all (the document's own object counting as the first) are fine.
  EXPECT_TRUE(parse_export_document(doc("[{\"id\":1,\"props\":{\"p\":{\"type\":\"vector\",\"value\":" + nested_127 + "}}}]")).ok());
}

TEST(ExportDocument, ReadFileErrors) {
  TempDir dir;
  auto missing = read_export_json(dir.file("missing.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");
  auto directory = read_export_json(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "IO error: Is a directory (os error 21)");
  spit(dir.file("bad.json"), "{\"version\":1}");
  auto bad = read_export_json(dir.file("bad.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Serialization error: missing field `exported_at` at line 1 column 13");
  // A NUL byte would cut the name short at the system call, naming another file: refused, also
  // when the cut name holds a good document and when the export would create it.
  ASSERT_TRUE(write_export_json(empty_doc(), dir.file("good.json"), false).ok());
  const std::string cut = dir.file("good.json") + std::string(1, '\0') + "x";
  auto nul = read_export_json(cut);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "IO error: file name contained an unexpected NUL byte");
  auto nul_write = write_export_json(sample_doc(), cut, false);
  ASSERT_FALSE(nul_write.ok());
  EXPECT_EQ(nul_write.error().message(), "IO error: file name contained an unexpected NUL byte");
  EXPECT_EQ(slurp(dir.file("good.json")), export_document_text(empty_doc(), false));
  // Larger than one read chunk.
  ExportedDatabase big = empty_doc();
  for (uint64_t i = 0; i < 2000; ++i) {
    ExportedNode n;
    n.id = i;
    n.key = "node-" + std::to_string(i);
    big.nodes.push_back(n);
  }
  big.stats.node_count = big.nodes.size();
  ASSERT_TRUE(write_export_json(big, dir.file("big.json"), true).ok());
  auto back = read_export_json(dir.file("big.json"));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(export_document_text(*back, false), export_document_text(big, false));
}

// What the import reads of a document, record by record, as text to compare: nodes (id, key, the
// properties by key id in the order kept) and edges.
struct ImportView {
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  bool operator==(const ImportView&) const = default;
};

std::string prop_text(const PropValue& v) { return json::to_string(prop_value_to_exported(v).value); }

ImportView import_view(CheckedDocument& doc, const NameIds& names) {
  ImportView view;
  Status nodes = doc.for_each_node(names, [&](ImportNode& n) -> Status {
    std::vector<std::pair<PropKeyId, PropValue>> props = n.props;
    std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string line = std::to_string(n.id) + " " + (n.key ? *n.key : "<none>");
    for (const auto& [id, v] : props) line += " " + std::to_string(id) + "=" + prop_text(v);
    view.nodes.push_back(line);
    return {};
  });
  EXPECT_TRUE(nodes.ok()) << nodes.error().message();
  Status edges = doc.for_each_edge([&](const ImportEdge& e) -> Status {
    view.edges.push_back(std::to_string(e.src) + " " + std::to_string(e.etype) + " " + std::to_string(e.dst) + " " +
                         (e.etype_name ? *e.etype_name : "<none>"));
    return {};
  });
  EXPECT_TRUE(edges.ok()) << edges.error().message();
  return view;
}

// The same from the whole document parsed in memory: every property name found gets an id (in
// name order), a name `dropped` none.
ImportView parsed_view(const ExportedDatabase& d, NameIds& names, const std::string& dropped) {
  for (const ExportedNode& n : d.nodes) {
    for (const auto& [name, v] : n.props) {
      if (name != dropped) names.emplace(name, 0);
    }
  }
  std::map<std::string, uint32_t> sorted(names.begin(), names.end());
  uint32_t next = 1;
  for (auto& [name, id] : sorted) names[name] = next++;
  ImportView view;
  for (const ExportedNode& n : d.nodes) {
    std::string line = std::to_string(n.id) + " " + (n.key ? *n.key : "<none>");
    std::map<uint32_t, std::string> props;
    for (const auto& [name, v] : n.props) {
      if (auto it = names.find(name); it != names.end()) props[it->second] = prop_text(exported_to_prop_value(v));
    }
    for (const auto& [id, text] : props) line += " " + std::to_string(id) + "=" + text;
    view.nodes.push_back(line);
  }
  for (const ExportedEdge& e : d.edges) {
    view.edges.push_back(std::to_string(e.src) + " " + std::to_string(e.etype) + " " + std::to_string(e.dst) + " " +
                         (e.etype_name ? *e.etype_name : "<none>"));
  }
  return view;
}

// The import checks a document whole and then reads its nodes and its edges again, one record at a
// time, from a file or from what it kept of a pipe: it reads what the parse of the whole document
// reads, whatever the order of the fields, the form of the records, repeated names or whitespace.
TEST(ExportDocument, CheckedDocumentReadsWhatTheWholeParseReads) {
  ExportedDatabase big = sample_doc();
  for (uint64_t i = 0; i < 5000; ++i) {
    ExportedNode n;
    n.id = 100 + i;
    n.key = "k\"\\" + std::to_string(i);
    n.props["name"] = prop_value_to_exported(PropValue::string(std::string(i % 50, 'x') + " \t\n"));
    n.props["dropped"] = prop_value_to_exported(PropValue::integer(static_cast<int64_t>(i)));
    big.nodes.push_back(n);
    big.edges.push_back(big.edges[0]);
    big.edges.back().src = 100 + i;
  }
  const std::vector<std::string> texts = {
      R"( {"stats":[0,0],"extra":{"a":[1,{"b":null}]},"edges":[[1,2,3,null,{}],{"props":{},"etype":4,"dst":6,"src":5}],)"
      R"("nodes":[{"props":{"p":{"type":"int","value":1},"q":{"type":"float","value":2},"p":["string","x"]},"id":9}],)"
      R"("schema":{"labels":{"3":"a","3":"b"},"etypes":{},"prop_keys":{}},"exported_at":"x","version":4294967295} )",
      export_document_text(sample_doc(), true),
      export_document_text(big, false),
      "\n\n   " + export_document_text(big, true) + "   \n\n",
  };
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& text : texts) {
    auto parsed = parse_export_document(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    NameIds names;
    const ImportView want = parsed_view(*parsed, names, "dropped");
    spit(dir.file("doc.json"), text);
    auto from_file = check_export_document(dir.file("doc.json"));
    ASSERT_TRUE(from_file.ok()) << from_file.error().message();
    EXPECT_EQ(from_file->node_count(), parsed->nodes.size());
    EXPECT_EQ(from_file->schema().labels, parsed->schema.labels);
    EXPECT_TRUE(import_view(*from_file, names) == want);
    // Compared with the check in blocks that split tokens and records alike.
    DocumentReading small_blocks;
    small_blocks.check_block = 7;
    auto in_blocks = check_export_document(dir.file("doc.json"), nullptr, small_blocks);
    ASSERT_TRUE(in_blocks.ok()) << in_blocks.error().message();
    EXPECT_TRUE(in_blocks->unchanged().ok());
    EXPECT_TRUE(import_view(*in_blocks, names) == want);
    std::thread writer([&] { spit(fifo, text); });
    auto from_pipe = check_export_document(fifo);
    writer.join();
    ASSERT_TRUE(from_pipe.ok()) << from_pipe.error().message();
    EXPECT_TRUE(import_view(*from_pipe, names) == want);
  }
}

// The import reads the records it usually meets quickly and leaves every other record to the
// exact reader, from the same place: what it reads, and every error with its position, must be what
// the exact reader gives. A document with every kind of field and value (a record in an unusual form
// among them, and unknown members one byte away from known ones), each byte of it replaced, removed
// or doubled, and the document cut at every length; values nested about as deep as allowed, and
// numbers at the edges of the ranges; each read whole and in small pieces, as a pipe delivers it.
TEST(ExportDocument, QuickReadingReadsWhatTheExactReaderReads) {
  const std::string head = R"({"version":1,"exported_at":"0","schema":{"labels":{"1":"L"},"etypes":{"1":"E"},"prop_keys":{"1":"s"}},)";
  const std::string tail = R"(,"stats":{"node_count":3,"edge_count":2}})";
  const std::string base =
      head +
      R"("nodes":[{"id":1,"key":"k\"1\u00e9\ud83d\ude00","props":{"s":{"type":"string","value":"t é\\\/\t"},"i":{"type":"int","value":-12},)"
      R"("f":{"type":"float","value":1.5e3},"b":{"type":"bool","value":true},"v":{"type":"vector","value":[1,-0.25,"x",2E-2]},)"
      R"("n":{"type":"null","value":{"a":[null,false]},"types":0},"x":{"type":"int","value":5},"i":{"type":"int","value":18446744073709551615}},)"
      R"("ids":[1,{"z":0}],"keys":0},)" "\n"
      R"(  {"props": {"i": {"value": 7, "type": "int"}, "s": {"type": "other", "value": "q"}}, "id": 20, "key": null},)" "\n"
      R"(  {"\u0069d":3,"props":{"f":{"type":"float","value":"no","values":1},"b":{"type":"bool","value":1},)"
      R"("\u0076":{"type":"vect\u006fr","value":0}},"propsx":{}}],)"
      R"("edges":[{"src":1,"dst":20,"etype":1,"etype_name":"E","props":{"w":{"type":"float","value":0.5}},"srcs":0,"etypes":0},)"
      R"({"src":20,"dst":1,"etype":3,"props":{},"etype_name":"\u0045","dsts":0}])" +
      tail;
  // The check takes all five records quickly; the import's reading all but the node whose value
  // comes before its type.
  uint64_t quick = 0;
  const std::string whole = testing::import_reading(base, {.quick = true, .piece = 0, .quick_records = &quick});
  EXPECT_EQ(whole, testing::import_reading(base, {.quick = false}));
  EXPECT_EQ(quick, 9u);
  EXPECT_EQ(whole,
            "3 nodes, largest id 20 | 1=L | 1=E | 1=s\n"
            "node 1 \"k\"1é😀\" 1=string:\"t é\\\\/\\t\" 2=int:0 3=float:1500.0 4=bool:true "
            "5=vector:[1.0,-0.25,0.0,0.019999999552965164] 6=null:null\n"
            "node 20 null 2=int:7 1=null:null\n"
            "node 3 null 3=float:0.0 4=bool:false 5=vector:[]\n"
            "edge 1 1 20 \"E\"\n"
            "edge 20 3 1 \"E\"");

  const std::string replacements("\"\\,:{}[]0-e. x\x80\x01\0", 18);
  std::vector<std::string> texts;
  for (size_t i = 0; i < base.size(); ++i) {
    texts.push_back(base.substr(0, i));
    for (char c : replacements) texts.push_back(base.substr(0, i) + c + base.substr(i + 1));
    texts.push_back(base.substr(0, i) + base.substr(i + 1));
    texts.push_back(base.substr(0, i + 1) + base.substr(i));
  }
  // The node and the edge lie two containers deep; a value of their properties five or four.
  for (size_t depth : {121, 122, 123, 124}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    texts.push_back(head + R"("nodes":[{"id":1,"props":{"v":{"type":"vector","value":)" + nested + R"(}}},)"
                    R"({"id":2,"props":{"x":{"type":"int","value":)" + nested + R"(}}}],"edges":[])" + tail);
    texts.push_back(head + R"("nodes":[],"edges":[{"src":1,"dst":2,"etype":3,"props":{"w":{"type":"int","value":)" +
                    nested + R"(}},"other":)" + nested + "}]" + tail);
  }
  // Numbers at the edges of the fields' ranges and of the double's, in each place in turn.
  const std::vector<std::string> places = {
      R"("nodes":[{"id":#,"props":{}}],"edges":[])",
      R"("nodes":[{"id":1,"props":{"i":{"type":"int","value":#},"f":{"type":"float","value":#}}}],"edges":[])",
      R"("nodes":[{"id":1,"props":{"v":{"type":"vector","value":[#]},"x":{"type":"int","value":#}}}],"edges":[])",
      R"("nodes":[],"edges":[{"src":1,"dst":1,"etype":#,"props":{}}])",
      R"("nodes":[],"edges":[{"src":#,"dst":1,"etype":1,"props":{"w":{"type":"int","value":#}}}])",
  };
  for (const std::string& number : std::vector<std::string>{
           "4294967295", "4294967296", "18446744073709551615", "18446744073709551616", "-0", "-9223372036854775808",
           "-9223372036854775809", "1e308", "1.8e308", "1e309", "-1e400", "1e-400", "0.0000e999", "1e18446744073709551615",
           "1" + std::string(298, '0') + "e10", "1" + std::string(308, '0'), "1" + std::string(309, '0'),
           "0." + std::string(400, '0') + "1e400", "1E+0000000000000000000000001"}) {
    for (std::string place : places) {
      for (size_t at; (at = place.find('#')) != std::string::npos;) place.replace(at, 1, number);
      texts.push_back(head + place + tail);
    }
  }
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string exact = testing::import_reading(texts[k], {.quick = false});
    ASSERT_EQ(testing::import_reading(texts[k], {.quick = true}), exact) << texts[k];
    ASSERT_EQ(testing::import_reading(texts[k], {.quick = true, .piece = k % 7 + 1}), exact) << texts[k];
  }
}

// Reading a pipe lets the caller go on and asks it, between waits, whether to keep waiting: a pipe
// whose writer never comes ends when the caller says so, with the caller's error.
TEST(ExportDocument, APipeWithoutWriterEndsWhenThePacingSaysSo) {
  struct Counting : WaitPacing {
    void let_go() override { ++let_go_calls; }
    Status check() override {
      if (++checks < 3) return {};
      return db_err(DbError::io_text("stop"));
    }
    void take_back() override { ++take_back_calls; }
    int let_go_calls = 0, checks = 0, take_back_calls = 0;
  } pacing;
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = check_export_document(fifo, &pacing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Serialization error: stop");
  EXPECT_EQ(pacing.checks, 3);
  EXPECT_EQ(pacing.let_go_calls, 1);
  EXPECT_EQ(pacing.take_back_calls, 1);
}

// Writing into a FIFO waits for another process twice: for a reader to open it, and for room while
// the reader does not read. Each wait lets the caller go on and asks it, between waits, whether
// to keep waiting: it ends when the caller says so, with the caller's error. A reader that has
// gone fails the write (EPIPE), and a socket at the name is refused at once, never waited for.
TEST(ExportDocument, AFifoWithoutReaderOrRoomEndsWhenThePacingSaysSo) {
  struct Counting : WaitPacing {
    explicit Counting(bool stops) : stops(stops) {}
    void let_go() override { ++let_go_calls; }
    Status check() override {
      if (++checks < 3 || !stops) return {};
      return db_err(DbError::io_text("stop"));
    }
    void take_back() override { ++take_back_calls; }
    const bool stops;
    std::atomic<int> let_go_calls = 0;
    int checks = 0, take_back_calls = 0;
  };
  ExportedDatabase big = sample_doc();
  for (int i = 0; i < 3000; ++i) big.nodes.push_back(big.nodes[0]);
  big.stats.node_count = big.nodes.size();
  ASSERT_GT(export_document_text(big, false).size(), 4u * 65536);  // beyond a pipe's room
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enum class Reader { None, NotReading, Gone };
  struct Case {
    Reader reader;
    bool document;
    const char* message;
  };
  const Case cases[] = {
      {Reader::None, true, "IO error: stop"},
      {Reader::None, false, "IO error: stop"},
      {Reader::NotReading, true, "Serialization error: stop"},
      {Reader::NotReading, false, "IO error: stop"},
      {Reader::Gone, true, "Serialization error: Broken pipe (os error 32)"},
      {Reader::Gone, false, "IO error: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reader) * 2 + c.document);
    Counting pacing(c.reader != Reader::Gone);
    UniqueFd reader;
    if (c.reader != Reader::None) {
      auto opened = open_file(fifo, O_RDONLY | O_NONBLOCK);
      ASSERT_TRUE(opened.ok());
      reader = std::move(opened).value();
    }
    std::thread leaving;
    if (c.reader == Reader::Gone) {
      // Once the writer waits for room, the reader goes.
      leaving = std::thread([&] {
        while (pacing.let_go_calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader.reset();
      });
    }
    auto r = c.document ? write_export_json(big, fifo, false, &pacing) : write_export_jsonl(big, fifo, &pacing);
    if (leaving.joinable()) leaving.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    if (c.reader != Reader::Gone) EXPECT_EQ(pacing.checks, 3);
    EXPECT_EQ(pacing.let_go_calls.load(), pacing.take_back_calls);
    EXPECT_GE(pacing.take_back_calls, 1);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"pipe"});

  const std::string socket_path = dir.file("sock");
  const int sock = bound_socket(socket_path);
  ASSERT_GE(sock, 0);
  Counting pacing(true);
  auto r = write_export_jsonl(sample_doc(), socket_path, &pacing);
  ::close(sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: No such device or address (os error 6)");
  EXPECT_EQ(pacing.checks, 0);
}

// A read that fails is a failure of the reading (Serialization), the system's text kept.
TEST(ExportDocument, AFailedReadIsASerializationError) {
  TempDir dir;
  spit(dir.file("doc.json"), kSampleCompact);
  FaultInjection::fail_read_countdown = 1;
  auto r = check_export_document(dir.file("doc.json"));
  FaultInjection::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Serialization error: Input/output error (os error 5)");
}

// Only regular files and pipes are read. Every other kind of file is refused before a byte is read:
// /dev/zero never ends, and reading it whole would take all memory.
TEST(ExportDocument, ReadRefusesSpecialFiles) {
  TempDir dir;
  const std::string socket_path = dir.file("sock");
  const int sock = bound_socket(socket_path);
  ASSERT_GE(sock, 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("zero-link"));
  struct Case {
    std::string path;
    const char* message;
  };
  std::vector<Case> cases = {
      {"/dev/zero", "IO error: cannot import from a character device: only regular files and pipes are read"},
      {"/dev/null", "IO error: cannot import from a character device: only regular files and pipes are read"},
      {dir.file("zero-link"), "IO error: cannot import from a character device: only regular files and pipes are read"},
      {socket_path, "IO error: cannot import from a socket: only regular files and pipes are read"},
      {dir.path(), "IO error: Is a directory (os error 21)"},
  };
  struct stat st;
  for (const char* block : {"/dev/loop0", "/dev/vda", "/dev/sda"}) {
    if (::stat(block, &st) == 0 && S_ISBLK(st.st_mode)) {
      cases.push_back({block, "IO error: cannot import from a block device: only regular files and pipes are read"});
      break;
    }
  }
  for (const Case& c : cases) {
    auto r = read_export_json(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  ::close(sock);
}

TEST(ExportDocument, WriterFileHandling) {
  TempDir dir;
  // A missing directory: IO error, nothing created.
  auto r = write_export_json(empty_doc(), dir.file("no/such/out.json"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory (os error 2)");
  r = write_export_jsonl(empty_doc(), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: Is a directory (os error 21)");

  // A longer file is replaced whole by a shorter export.
  const std::string out = dir.file("out.jsonl");
  spit(out, std::string(100000, 'x'));
  ASSERT_TRUE(write_export_jsonl(empty_doc(), out).ok());
  EXPECT_EQ(slurp(out), "{\"type\":\"header\",\"data\":{\"exportedAt\":\"0\",\"version\":1}}\n"
                        "{\"type\":\"schema\",\"data\":{\"etypes\":{},\"labels\":{},\"prop_keys\":{}}}\n");

  // A failed write leaves the earlier file as it was and no temporary file behind.
  ExportedDatabase big = sample_doc();
  for (int i = 0; i < 3000; ++i) big.nodes.push_back(big.nodes[0]);
  // A write failing while the text is still being produced is a serialisation failure; only the
  // last buffer of a document that fits in one is an IO failure.
  FaultInjection::fail_write_countdown = 2;
  r = write_export_json(big, out, false);
  FaultInjection::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Serialization error: Input/output error (os error 5)");
  EXPECT_EQ(slurp(out).substr(0, 20), "{\"type\":\"header\",\"da");
  FaultInjection::fail_write_countdown = 1;
  r = write_export_json(sample_doc(), out, false);
  FaultInjection::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: Input/output error (os error 5)");
  // A failed export to a new path leaves nothing.
  FaultInjection::fail_write_countdown = 1;
  r = write_export_jsonl(big, dir.file("fresh.jsonl"));
  FaultInjection::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("fresh.jsonl")));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // out.jsonl only
}

// Replacing an existing file keeps its permission bits.
TEST(ExportDocument, ReplacedFileKeepsItsPermissions) {
  TempDir dir;
  const std::string out = dir.file("private.json");
  spit(out, "old");
  std::filesystem::permissions(out, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_export_json(sample_doc(), out, false).ok());
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(slurp(out), kSampleCompact);
}

// A FIFO has no offsets: the document is written into it and read out of it in sequence, in
// pieces larger than the pipe's own buffer.
TEST(ExportDocument, WritesAndReadsThroughAFifo) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExportedDatabase big = sample_doc();
  for (int i = 0; i < 3000; ++i) big.nodes.push_back(big.nodes[0]);
  big.stats.node_count = big.nodes.size();
  const std::string expected = export_document_text(big, false);

  std::string received;
  // The export waits for its reader as a plain open for writing would, however late it comes.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    received = slurp(fifo);
  });
  auto written = write_export_json(big, fifo, false);
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(received, expected);

  std::thread writer([&] { spit(fifo, expected); });
  auto back = read_export_json(fifo);
  writer.join();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(export_document_text(*back, false), expected);
}

}  // namespace
}  // namespace tovik
