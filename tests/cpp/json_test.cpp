/*
 * Checks JSON reading, writing and record decoding by comparing results with exact values and
 * texts. Parsing tests look at value kinds, error positions and the nesting limit. Streaming tests
 * feed a Reader from a Source in small pieces and hold the outcome against that of a Reader over
 * the whole text. Writer tests fix the output byte for byte and parse some of it back. The last
 * part decodes a small record from its object and array forms through a field-index callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/json.h"

namespace tovik::json {
namespace {

// Reduces a parse to one string so that tables can compare it. A text that unexpectedly parses
// gives "<parsed>", which equals no expected error, so the row fails with a readable difference.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r.ok()) return "<parsed>";
  return r.error().display();
}

TEST(JsonReaderTest, ParsesEveryKindOfValue) {
  auto r = parse(" {\"a\": [1, -2, 2.5, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"b\": {}} ");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const Value& v = *r;
  ASSERT_EQ(v.kind(), ValueKind::Object);
  const Value* a = v.find("a");
  ASSERT_NE(a, nullptr);
  // The fatal form stops the test here if the count is wrong, before the lines below index up to
  // element 6.
  ASSERT_EQ(a->items().size(), 7u);
  EXPECT_EQ(a->items()[0].as_number().kind, Number::Kind::Unsigned);
  EXPECT_EQ(a->items()[1].as_number().i, -2);
  EXPECT_EQ(a->items()[2].as_number().f, 2.5);
  EXPECT_TRUE(a->items()[3].as_bool());
  EXPECT_TRUE(a->items()[5].is_null());
  // The escaped pair d83d, de00 must join into one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which is the four UTF-8 bytes F0 9F 98 80.
  EXPECT_EQ(a->items()[6].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(v.find("b")->kind(), ValueKind::Object);
}

TEST(JsonReaderTest, NumberKinds) {
  struct Row {
    const char* text;
    Number::Kind kind;
    double value;
  };
  // The integer rows sit on both sides of the 64-bit limits: 2^64 - 1 stays Unsigned and one more
  // turns Float; -2^63 stays Signed and one less turns Float. "-0" is Float because an integer
  // cannot keep the sign. An underflow such as 1e-400 reads as zero and is no error.
  const Row rows[] = {
      {"0", Number::Kind::Unsigned, 0},
      {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
      {"-0", Number::Kind::Float, -0.0},
      {"1.0", Number::Kind::Float, 1.0},
      {"1e2", Number::Kind::Float, 100.0},
      {"1E-2", Number::Kind::Float, 0.01},
      {"1e-400", Number::Kind::Float, 0.0},
      {"-1e-400", Number::Kind::Float, -0.0},
  };
  for (const Row& row : rows) {
    auto r = parse(row.text);
    ASSERT_TRUE(r.ok()) << row.text << ": " << r.error().display();
    const Number& n = r->as_number();
    // The value alone would not show the difference: 18446744073709551615 and 18446744073709551616
    // round to the same double, so only the kind tells them apart.
    EXPECT_EQ(n.kind, row.kind) << row.text;
    EXPECT_EQ(n.as_double(), row.value) << row.text;
    // 0.0 == -0.0 holds, so the comparison above would accept a lost sign.
    EXPECT_EQ(std::signbit(n.as_double()), std::signbit(row.value)) << row.text;
  }
  // Compared as an integer, since the neighbouring -9223372036854775809 rounds to the same double.
  EXPECT_EQ(parse("-9223372036854775808")->as_number().i, std::numeric_limits<int64_t>::min());
}

TEST(JsonReaderTest, ErrorsNameTheirPosition) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Columns start at 1 and name the offending byte, while an error at the end of input names the
  // last byte read. So the empty text gives column 0, "[1, 2" gives 5, and "[1,]" points at the
  // bracket in column 4. A newline starts a new line whose columns count afresh.
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_error(row.text), row.error) << row.text;
}

TEST(JsonReaderTest, NestingIsLimited) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
  // The limit is 128 levels, so the bracket in column 129 is the first one refused.
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");
  // Deep input ends in an error, not in a stack overflow, for the tree and for skipping.
  EXPECT_EQ(parse_error(nested(100000)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // Each level is the five bytes {"a": so 128 levels fill 640 columns and the next brace stands at
  // 641.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  const std::string deep = nested(100000);
  Reader r(deep);
  auto skipped = r.skip_value();
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
  // Skipping must consume exactly one whole value, nested containers included; finish then finds
  // only the trailing space.
  Reader ok(" [1, {\"a\": [[], {}]}, \"s\"] ");
  EXPECT_TRUE(ok.skip_value().ok());
  EXPECT_TRUE(ok.finish().ok());
}

// ---- Streaming ------------------------------------------------------------------------------------

// Hands a text out in pieces of at most `piece` bytes, and notes the largest room a read offered.
class PieceSource : public Source {
 public:
  // Keeps only a view, so the text must outlive the source.
  PieceSource(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  // Copies the smallest of the piece size, the room offered and what remains. Once the text is
  // used up that is 0 bytes, which marks the end of input, so a piece size of 0 would look like an
  // empty text.
  JsonResult<size_t> read(char* into, size_t capacity) override {
    largest_room = std::max(largest_room, capacity);
    const size_t n = std::min({piece_, capacity, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, n);
    at_ += n;
    return n;
  }
  size_t largest_room = 0;

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

// One value and the end of the text, as its compact text or the error's display.
std::string outcome(Reader& r) {
  // Errors and values both come back as strings, so one comparison covers both. The finish call
  // must follow the value: without it "[1, 2] x" would pass as "[1,2]".
  auto v = read_value(r);
  if (!v.ok()) return v.error().display();
  auto end = r.finish();
  if (!end.ok()) return end.error().display();
  return to_string(*v);
}

std::string whole_outcome(std::string_view text) {
  Reader r(text);
  return outcome(r);
}

std::string streamed_outcome(std::string_view text, size_t piece) {
  PieceSource source(text, piece);
  // The depth is given explicitly here but not in whole_outcome. The text of 200 nested brackets
  // gives equal outcomes only if both readers stop at the same limit.
  Reader r(source, kMaxDepth);
  return outcome(r);
}

// Whatever the pieces the text arrives in, a streaming reader reads what the whole text reads:
// the same values, the same errors at the same positions, tokens cut anywhere (numbers, literals,
// escapes, surrogate pairs, UTF-8 sequences, the whitespace after a comma) and tokens longer than
// the window.
TEST(JsonStreamTest, EveryCutReadsAsTheWholeText) {
  // Valid and broken texts are mixed on purpose, as the errors must match too. The 70000 nines are
  // far beyond the range of a double.
  std::vector<std::string> texts = {
      " {\"a\": [1, -2, 2.5e-3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"b\": {}} ",
      "[18446744073709551615, -9223372036854775808, 1e-400, -0, 123456789.125e+7]",
      "{\"k\\u0041\xC3\xA9\xF0\x9F\x98\x80\": \"\xE2\x82\xAC\", \"n\" :\n\t\r 7 ,\n  \"m\": [ [ ] , { } ] }",
      "[1,\n\n\n      2,      \n3]   \n\n  ",
      "[\"" + std::string(150000, 'q') + "\", " + std::string(70000, '9') + "]",
      std::string(3 * 65536, ' ') + "\"after much whitespace\"" + std::string(65536, '\n'),
      std::string(200, '[') + std::string(200, ']'),
      "[1, 2] x", "[1, 2]\n\n   3", "[1,]", "{\"a\":1,   }", "{\"a\":1 \"b\":2}", "\"a\\qb\"", "\"\\ud800x\"",
      "\"\xFF\"", "\"\xE2\x82\"", "01", "-", "1.e5", "1e400", "tru", "trux", "nul", "[\n1,\n  x]", "\"abc",
      "", "   \n  ", "[1, 2", "{\"a\":1", "{\"a\" 1}", "{1:2}", "\"a\x01\"",
  };
  for (const std::string& text : texts) {
    const std::string want = whole_outcome(text);
    // Pieces of one byte put a cut between all neighbouring bytes; 65536 lets short texts arrive
    // whole.
    for (size_t piece : {1, 2, 3, 5, 8, 64, 65536}) {
      // The message shows just the first 60 bytes, because some texts run to hundreds of
      // thousands.
      EXPECT_EQ(streamed_outcome(text, piece), want) << text.substr(0, 60) << " in pieces of " << piece;
    }
  }
}

// Whitespace is let go as it is read, wherever it stands: before a value, after a comma, at the end.
// The window never grows for it.
TEST(JsonStreamTest, WhitespaceIsNotKept) {
  // Each run is 8 MiB and four of them go into the text, far more than the 64 KiB bound checked
  // below.
  const std::string lots(8 << 20, ' ');
  const std::string text = lots + "[1," + lots + "2, {\"a\":" + lots + "3}]" + lots;
  PieceSource source(text, 65536);
  Reader r(source, kMaxDepth);
  EXPECT_EQ(outcome(r), "[1,2,{\"a\":3}]");
  // The room offered to a read stands in for the window's size: a window grown to hold the spaces
  // would offer more.
  EXPECT_LE(source.largest_room, size_t{64 * 1024});
}

// A reader that starts inside a larger text counts positions from where it starts.
TEST(JsonStreamTest, PositionsContinueFromTheStart) {
  const std::string text = "[1,\n  x]";
  PieceSource source(text, 3);
  Reader r(source, kMaxDepth, Position{1000, 40, 990});
  auto v = read_value(r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "expected value at line 41 column 3");
  // The offset counts the bytes consumed, including the x, which is the seventh. The line began at
  // 1000 + 4, so the column is 1007 - 1004 = 3.
  EXPECT_EQ(v.error().offset, 1000u + 7u);
  PieceSource again(text, 2);
  Reader r2(again, kMaxDepth, Position{1000, 40, 990});
  ASSERT_TRUE(r2.begin_array().ok());
  // One flag serves both array_next calls, so that the first element can be told from later ones,
  // which need a comma before them.
  bool first = true;
  ASSERT_TRUE(r2.array_next(first).ok());
  ASSERT_TRUE(r2.read_number().ok());
  ASSERT_TRUE(r2.array_next(first).ok());
  // The x has not been consumed yet, so the offset is 1006, one less than in the error above. The
  // comma, the newline and two spaces are already behind it.
  auto at = r2.position();
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->offset, 1006u);
  EXPECT_EQ(at->line, 41u);
  EXPECT_EQ(at->line_start, 1004u);
}

// A source that fails ends the reading with its error, without a position.
TEST(JsonStreamTest, SourceFailuresEndTheReading) {
  struct Failing : Source {
    JsonResult<size_t> read(char* into, size_t) override {
      // The first call delivers an opening bracket, so the failure strikes in the middle of a
      // value and not before it.
      if (calls++ == 0) {
        *into = '[';
        return size_t{1};
      }
      return make_err(JsonError{"the disk is gone"});
    }
    int calls = 0;
  } source;
  Reader r(source, kMaxDepth);
  auto v = read_value(r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "the disk is gone");
}

TEST(JsonWriterTest, FloatText) {
  struct Row {
    double value;
    const char* text;
  };
  // Plain digits run from 1e-5 up to 1e15; the rows at 1e-6 and 1e16 switch to an exponent with
  // its sign. Whole numbers in plain form keep ".0", so they read back as Float and not as
  // integers. The 0.1f row shows the digits of the widened double, not "0.1".
  const Row rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {0.001, "0.001"},
      {1e-6, "1e-6"},
      {0.00000015, "1.5e-7"},
      {2.5e20, "2.5e+20"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
  };
  for (const Row& row : rows) {
    std::string out;
    append_float(out, row.value);
    EXPECT_EQ(out, row.text);
    // The text reads back to the same double.
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << out;
    // This comparison cannot see the sign of zero; the text check above does.
    EXPECT_EQ(back->as_number().as_double(), row.value) << out;
  }
}

TEST(JsonWriterTest, StringEscapes) {
  std::string out;
  append_quoted(out, std::string_view("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(JsonWriterTest, CompactAndPrettyLayouts) {
  std::string compact, pretty;
  // The same calls run once per layout, so the two texts can differ only by what the flag does.
  // The calls never write a comma, colon or line break; the Writer adds them.
  for (auto [out, is_pretty] : {std::pair<std::string*, bool>{&compact, false}, {&pretty, true}}) {
    Writer w(*out, is_pretty);
    w.begin_object();
    w.key("version");
    w.uint(1);
    w.key("schema");
    w.begin_object();
    w.key("labels");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.key("v");
    w.begin_array();
    w.float64(0.5);
    w.sint(-3);
    w.end_array();
    w.key("nodes");
    w.begin_array();
    w.end_array();
    w.end_object();
  }
  EXPECT_EQ(compact, "{\"version\":1,\"schema\":{\"labels\":{}},\"v\":[0.5,-3],\"nodes\":[]}");
  // Empty objects and arrays stay closed on one line even in the pretty layout.
  EXPECT_EQ(pretty,
            "{\n"
            "  \"version\": 1,\n"
            "  \"schema\": {\n"
            "    \"labels\": {}\n"
            "  },\n"
            "  \"v\": [\n"
            "    0.5,\n"
            "    -3\n"
            "  ],\n"
            "  \"nodes\": []\n"
            "}");
}

TEST(JsonWriterTest, RoundTripThroughTheReader) {
  // Already in the writer's own form, such as 1e+300 with its plus sign, so it can be compared
  // byte for byte. The key "k" before "e" also shows that member order is kept, not sorted.
  const char* text = "{\"k\":[null,true,{\"x\":\"\\u0001\\\"\"},18446744073709551615,-5,1e+300,[]],\"e\":{}}";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), text);
  // The pretty text must carry the same value, so writing it compactly again gives the starting
  // text.
  auto again = parse(to_string(*v, true));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(to_string(*again), text);
}

}  // namespace
}  // namespace tovik::json

namespace tovik::json {
namespace {

struct Pair {
  std::string name;
  uint32_t count = 0;
};

// Decodes exactly one Pair. read_record hands the callback the index of a field in kFields and the
// callback reads that field's value; an error returns at once through TOVIK_TRY. finish then
// refuses anything after the record.
JsonResult<Pair> decode_pair(std::string_view text) {
  // The order is a contract: it matches the indexes in the callback and is the element order of
  // the array form. A third name added here alone would have its value read into count.
  static constexpr std::array<const char*, 2> kFields = {"name", "count"};
  Decoder d(text);
  Pair p;
  TOVIK_TRY(d.read_record("Pair", kFields, [&](size_t i) -> JsonStatus {
    return i == 0 ? d.read_string(p.name) : d.read_u32(p.count);
  }));
  TOVIK_TRY(d.finish());
  return p;
}

TEST(JsonDecoderTest, RecordsInBothForms) {
  // Fields may come in any order, and the unknown "skip" is passed over with all it contains.
  auto a = decode_pair(R"({"count": 3, "skip": [{"x": []}], "name": "a\u00e9"})");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a->name, "a\xC3\xA9");
  EXPECT_EQ(a->count, 3u);
  auto b = decode_pair(R"(["b", 4])");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->name, "b");
  struct Row {
    const char* text;
    const char* error;
  };
  // The position tells when a problem is noticed: a missing field at the closing brace (column
  // 13), a duplicate at the end of the second key (column 20), and a surplus array element at that
  // element (column 10).
  const Row rows[] = {
      {R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "x"})", "missing field `count` at line 1 column 13"},
      {R"({"name": "x", "name": "y"})", "duplicate field `name` at line 1 column 20"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"(["x", -1])", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"(["x", 1, 2])", "trailing characters at line 1 column 10"},
      {R"(7)", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {R"({"count": {}, "name": "x"})", "invalid type: map, expected u32 at line 1 column 11"},
  };
  for (const Row& row : rows) {
    auto r = decode_pair(row.text);
    ASSERT_FALSE(r.ok()) << row.text;
    EXPECT_EQ(r.error().display(), row.error);
  }
}

}  // namespace
}  // namespace tovik::json
