// The system's JSON reader and writer.
//
// Reader: a pull parser over UTF-8 text. Typed decoders (the vector-store manifest, the import of
// an export document) walk a text with it token by token and report their own type errors through
// it, so every failure carries the same "{message} at line {L} column {C}" position form. `parse`
// builds a whole `Value` tree on top of it. Nesting is limited to `kMaxDepth` containers, so no
// input can exhaust the stack.
//
// Positions: lines count from 1; the column is the number of bytes of that line up to and including
// the byte at which the error was found (0 when the error lies before the line's first byte, as for
// an empty text). An error at the end of the text points at its last byte.
//
// A reader works over a whole text in memory, or streams one from a `Source` (a file, a pipe): it
// then holds only what the token it reads needs, in a window that slides on as the tokens are
// consumed, so whitespace and everything read before are let go. A token that the window's end
// cuts is read again once more text has come; what a streaming reader reports (values, errors,
// positions) is what it would report over the whole text.
//
// Writer: compact text (no whitespace outside strings) or pretty text (two-space indentation, an
// empty container written as its two brackets), integers in plain decimal, floats in the shortest
// text that reads back to the same double, strings with only the escapes JSON requires.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tovik::json {

// Containers (arrays and objects) may nest this deep; one more is "recursion limit exceeded".
inline constexpr size_t kMaxDepth = 128;

struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
  bool has_position = false;
  // Where in the text the error is reported (a byte offset), when it has a position.
  uint64_t offset = 0;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string display() const;
};

template <class T>
using JsonResult = Result<T, JsonError>;
using JsonStatus = Result<void, JsonError>;

// Where a streaming reader's text comes from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `capacity` more bytes of the text, written at `into`; 0 at the end of the text. A failure
  // ends the reading with that error (a message without position).
  virtual JsonResult<size_t> read(char* into, size_t capacity) = 0;
};

// A text in memory handed out in pieces of at most `piece` bytes, as a pipe may deliver it.
class TextPieces : public Source {
 public:
  TextPieces(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  JsonResult<size_t> read(char* into, size_t capacity) override;

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

// A place in a text: its byte offset, its line (from 1) and the offset of that line's first byte.
struct Position {
  uint64_t offset = 0;
  uint64_t line = 1;
  uint64_t line_start = 0;
};

// A number as written. Text without fraction or exponent whose value fits keeps its exact integer
// value (Unsigned when non-negative, Signed when negative); everything else, "-0" included, is the
// nearest double.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  static Number from_unsigned(uint64_t v) { Number n; n.kind = Kind::Unsigned; n.u = v; return n; }
  static Number from_signed(int64_t v) { Number n; n.kind = Kind::Signed; n.i = v; return n; }
  static Number from_float(double v) { Number n; n.kind = Kind::Float; n.f = v; return n; }
  // The nearest double (integers converted directly).
  double as_double() const;
  // The nearest float: integers are rounded directly, other numbers through the double.
  float as_float() const;
};

// A number's text whose JSON syntax has been checked, as the scan of it found it: the sign, the
// integer digits [int_start, int_end), the fraction digits [frac_start, frac_end) (empty without a
// fraction), the exponent (its magnitude clamped at 1e9), and the integer digits accumulated into
// `mantissa` (`overflow` once they no longer fit 64 bits).
struct NumberText {
  const char* start = nullptr;
  const char* end = nullptr;
  const char* int_start = nullptr;
  const char* int_end = nullptr;
  const char* frac_start = nullptr;
  const char* frac_end = nullptr;
  int64_t exponent = 0;
  uint64_t mantissa = 0;
  bool negative = false;
  bool overflow = false;
  bool integral = true;  // no fraction, no exponent
};
// What such a text is worth. A number beyond the largest double is OutOfRange; one too small for
// the smallest reads as zero of its sign. Every reader of numbers takes its values from here, so
// they all read one text as the same number.
enum class NumberFate : uint8_t { Value, OutOfRange, Invalid };
NumberFate number_value(const NumberText& t, Number& out);

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80) within `avail`
// bytes, or 0 when it is malformed (overlong forms, surrogates and code points above U+10FFFF
// included) or cut short.
size_t utf8_sequence_length(const unsigned char* s, size_t avail);

// Reads the escape whose backslash is s[p], of the `n` bytes held, appending what it stands for to
// `out` (when given) and moving `p` past it. Cut: the bytes held end inside it. Bad: JSON allows
// no such escape; `message` says why and `at` is where the error lies (one past the offending
// byte, as error positions count). Every reader of strings decodes escapes here.
enum class EscapeRead : uint8_t { Done, Cut, Bad };
EscapeRead read_escape(const unsigned char* s, size_t n, size_t& p, std::string* out, const char*& message,
                       size_t& at);

enum class ValueKind : uint8_t { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  explicit Reader(std::string_view text, size_t max_depth = kMaxDepth) : text_(text), max_depth_(max_depth) {}
  // Streams the text of `source`, which continues a text at `start` (positions count from there)
  // with `depth` containers already open around it. A string view a call returns stays valid until
  // the next call: the window may move.
  Reader(Source& source, size_t max_depth, Position start = {}, size_t depth = 0);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, after whitespace, without consuming it. Fails with "EOF while
  // parsing a value" at the end of the text and "expected value" at a byte no value starts with.
  JsonResult<ValueKind> peek_value();

  JsonStatus read_null();
  JsonResult<bool> read_bool();
  JsonResult<Number> read_number();
  // The decoded string. The view points into the text when the string holds no escape, else into
  // `scratch`; it stays valid until `scratch` or the text changes.
  JsonResult<std::string_view> read_string(std::string& scratch);

  // Arrays: `begin_array` consumes the opening bracket; then, before every element, `array_next`
  // returns true when an element follows (consuming a separating comma) and false after consuming
  // the closing bracket. `first` starts true and is cleared by the call.
  JsonStatus begin_array();
  JsonResult<bool> array_next(bool& first);
  // After a fixed number of elements: the closing bracket must follow. A comma followed by the
  // bracket is "trailing comma"; anything else "trailing characters".
  JsonStatus array_end_exact();

  // Objects: as arrays. When `object_next` returns true the next byte is the key's opening quote;
  // read the key with `read_string` (or `read_numeric_key`), then `read_colon`, then the value.
  JsonStatus begin_object();
  JsonResult<bool> object_next(bool& first);
  JsonStatus read_colon();
  // A member name that holds an unsigned integer in number syntax and nothing else ("17").
  // Returns the number as read; the caller checks its kind. A name that does not start with a
  // digit or a minus sign, or that holds more than the number, fails with "invalid value: expected
  // key to be a number in quotes".
  JsonResult<Number> read_numeric_key();

  // Reads and discards one value of any kind, containers included (nesting limited as above).
  JsonStatus skip_value();
  // Only whitespace may follow the value; anything else is "trailing characters".
  JsonStatus finish();

  // Reads one value for an "invalid type" message and describes it: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"a\"", or "sequence" / "map" (containers are
  // not consumed, so the error points at their opening bracket).
  JsonResult<std::string> describe_unexpected();

  // An error at the last byte consumed, or at `offset` (bytes consumed before the error, counted
  // from the start of what the reader holds: pass `offset()` plus some).
  JsonError error(std::string message) const { return error_at(pos_, std::move(message)); }
  JsonError error_at(size_t offset, std::string message) const;
  size_t offset() const { return pos_; }
  size_t depth() const { return depth_; }
  size_t max_depth() const { return max_depth_; }
  // Where the next byte lies in the whole text (for a streaming reader, the text its start
  // position belongs to). Whitespace before it is skipped.
  JsonResult<Position> position();

  // Direct access for a scanner of the usual forms (`Scanner`), which reads ahead in the text held
  // and takes what it read with `consume`, or takes nothing and leaves the text to this reader.
  // `held` is the text held from the next token on (whitespace before it skipped; empty at the
  // end of the text). `hold_more` holds at least twice as much from the same place, or all that
  // is left; `ended` tells that nothing more is to come.
  JsonResult<std::string_view> held();
  JsonStatus hold_more();
  bool ended() const { return source_ == nullptr || source_done_; }
  void consume(size_t n) { pos_ += n; }

 private:
  // Each public read is one of these run by `streamed`: it starts at the next token (whitespace
  // skipped) and, when it meets the end of what has arrived while more may come, is run again from
  // its start (or from `restart_`, a point it passed that it can resume from) over more text.
  JsonResult<ValueKind> peek_value_once();
  JsonStatus read_null_once();
  JsonResult<bool> read_bool_once();
  JsonResult<Number> read_number_once();
  JsonResult<std::string_view> read_string_once(std::string& scratch);
  JsonStatus begin_array_once();
  JsonResult<bool> next_once(bool& first, bool object);  // array_next and object_next
  JsonStatus array_end_exact_once();
  JsonStatus begin_object_once();
  JsonStatus read_colon_once();
  JsonResult<Number> read_numeric_key_once();
  JsonStatus finish_once();
  template <class Op>
  auto streamed(Op&& op) -> decltype(op());

  // True when byte `i` lies beyond what is held (noting that the read met the end).
  bool at_end(size_t i) {
    if (i < text_.size()) return false;
    hit_end_ = true;
    return true;
  }
  // Whitespace skipped; -1 at the end of the text.
  int peek_byte();
  JsonStatus enter();
  JsonError eof_or(const char* eof_message, const char* message);
  JsonResult<Number> parse_number_at_pos();
  JsonStatus skip_container();
  // Streaming: lets go of the bytes before `keep`, then reads on until at least `need` bytes (and
  // at least one more than before) are held, or the text has ended.
  JsonStatus refill(size_t keep, size_t need);
  // Skips whitespace; a streaming reader refills as needed and lets go of what it skips.
  JsonStatus skip_whitespace();

  std::string_view text_;
  size_t max_depth_;
  size_t pos_ = 0;
  size_t depth_ = 0;

  // Streaming only: the window text_ views, where text_[0] lies in the whole text, and the state
  // of the read in progress.
  Source* source_ = nullptr;
  std::string window_;
  bool source_done_ = true;
  Position base_;
  size_t restart_ = 0;
  bool hit_end_ = false;
  bool after_comma_ = false;  // next_once and array_end_exact_once resume after their comma
};

// Typed decoding on top of the reader, for record types read from JSON (the vector-store manifest,
// the import of an export document). Type errors read "invalid type: {found}, expected {what}" or
// "invalid value: {found}, expected {what}", with the reader's position.
class Decoder {
 public:
  explicit Decoder(std::string_view text, size_t max_depth = kMaxDepth) : r_(text, max_depth) {}
  Decoder(Source& source, size_t max_depth, Position start = {}, size_t depth = 0)
      : r_(source, max_depth, start, depth) {}

  Reader& reader() { return r_; }
  JsonStatus finish() { return r_.finish(); }

  // Fails with "invalid type: {found}, expected {expected}" for the value at the current position.
  JsonStatus invalid_type(std::string_view expected);
  // An unsigned integer no larger than `max` from a number already read ("invalid value" for a
  // negative or larger integer, "invalid type" for a float); `expected` names the type ("u64").
  JsonStatus number_to_unsigned(const Number& n, uint64_t max, const char* expected, uint64_t& out);

  JsonStatus read_u64(uint64_t& out);
  JsonStatus read_u32(uint32_t& out);
  // Any number, rounded to f32 (integers directly, other numbers through f64).
  JsonStatus read_f32(float& out);
  JsonStatus read_bool(bool& out);
  JsonStatus read_string(std::string& out);

  // A record written as an object (members named as `fields`, any order, unknown members skipped,
  // each field exactly once: "missing field `f`", "duplicate field `f`") or as an array of the
  // field values in order ("invalid length {n}, expected struct {name} with {N} elements";
  // "trailing comma" / "trailing characters" after the last). `read_field(i)` reads field i.
  template <size_t N, class F>
  JsonStatus read_record(const char* name, const std::array<const char*, N>& fields, F&& read_field) {
    return read_record(name, fields, std::array<bool, N>{}, std::forward<F>(read_field));
  }
  // The same, where a field marked in `optional` may be missing from the object form (the caller
  // leaves its value absent); the array form still lists every field.
  template <size_t N, class F>
  JsonStatus read_record(const char* name, const std::array<const char*, N>& fields,
                         const std::array<bool, N>& optional, F&& read_field);
  // An array; `read_element()` reads each element.
  template <class F>
  JsonStatus read_seq(F&& read_element);
  // An object whose member names hold unsigned integers ("17") no larger than `max` (`expected`
  // names the key type in the error); `read_entry(key)` reads each value.
  template <class F>
  JsonStatus read_map(F&& read_entry, uint64_t max = UINT64_MAX, const char* expected = "u64");
  // A unit enum variant written as "Name" or {"Name": null}; `out` is its position in `names`.
  // An unknown name is "unknown variant `x`, expected {expected_list}".
  template <size_t N>
  JsonStatus read_enum(const std::array<const char*, N>& names, const char* expected_list, uint8_t& out);

 private:
  JsonStatus lookup_variant(std::string_view name, const char* const* names, size_t count, const char* expected_list,
                            uint8_t& out);
  Reader r_;
  std::string scratch_;
};

template <size_t N, class F>
JsonStatus Decoder::read_record(const char* name, const std::array<const char*, N>& fields,
                                const std::array<bool, N>& optional, F&& read_field) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind == ValueKind::Array) {
    TOVIK_TRY(r_.begin_array());
    bool first = true;
    for (size_t i = 0; i < N; ++i) {
      TOVIK_ASSIGN_OR_RETURN(bool more, r_.array_next(first));
      if (!more) {
        return make_err(r_.error("invalid length " + std::to_string(i) + ", expected struct " + name + " with " +
                            std::to_string(N) + " elements"));
      }
      TOVIK_TRY(read_field(i));
    }
    return r_.array_end_exact();
  }
  if (kind != ValueKind::Object) return invalid_type(std::string("struct ") + name);
  TOVIK_TRY(r_.begin_object());
  std::array<bool, N> seen{};
  bool first = true;
  while (true) {
    TOVIK_ASSIGN_OR_RETURN(bool more, r_.object_next(first));
    if (!more) break;
    TOVIK_ASSIGN_OR_RETURN(std::string_view key, r_.read_string(scratch_));
    size_t index = N;
    for (size_t i = 0; i < N; ++i) {
      if (key == fields[i]) {
        index = i;
        break;
      }
    }
    if (index < N && seen[index]) return make_err(r_.error(std::string("duplicate field `") + fields[index] + "`"));
    TOVIK_TRY(r_.read_colon());
    if (index == N) {
      TOVIK_TRY(r_.skip_value());
      continue;
    }
    seen[index] = true;
    TOVIK_TRY(read_field(index));
  }
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && !optional[i]) return make_err(r_.error(std::string("missing field `") + fields[i] + "`"));
  }
  return {};
}

template <class F>
JsonStatus Decoder::read_seq(F&& read_element) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Array) return invalid_type("a sequence");
  TOVIK_TRY(r_.begin_array());
  bool first = true;
  while (true) {
    TOVIK_ASSIGN_OR_RETURN(bool more, r_.array_next(first));
    if (!more) return {};
    TOVIK_TRY(read_element());
  }
}

template <class F>
JsonStatus Decoder::read_map(F&& read_entry, uint64_t max, const char* expected) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Object) return invalid_type("a map");
  TOVIK_TRY(r_.begin_object());
  bool first = true;
  while (true) {
    TOVIK_ASSIGN_OR_RETURN(bool more, r_.object_next(first));
    if (!more) return {};
    TOVIK_ASSIGN_OR_RETURN(Number n, r_.read_numeric_key());
    uint64_t key = 0;
    TOVIK_TRY(number_to_unsigned(n, max, expected, key));
    TOVIK_TRY(r_.read_colon());
    TOVIK_TRY(read_entry(key));
  }
}

template <size_t N>
JsonStatus Decoder::read_enum(const std::array<const char*, N>& names, const char* expected_list, uint8_t& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind == ValueKind::String) {
    TOVIK_ASSIGN_OR_RETURN(std::string_view name, r_.read_string(scratch_));
    return lookup_variant(name, names.data(), N, expected_list, out);
  }
  if (kind != ValueKind::Object) return invalid_type("variant identifier");
  TOVIK_TRY(r_.begin_object());
  bool first = true;
  TOVIK_ASSIGN_OR_RETURN(bool more, r_.object_next(first));
  if (!more) return make_err(r_.error("invalid length 0, expected a map with a single key"));
  TOVIK_ASSIGN_OR_RETURN(std::string_view name, r_.read_string(scratch_));
  TOVIK_TRY(lookup_variant(name, names.data(), N, expected_list, out));
  TOVIK_TRY(r_.read_colon());
  TOVIK_ASSIGN_OR_RETURN(ValueKind value_kind, r_.peek_value());
  if (value_kind != ValueKind::Null) return invalid_type("unit");
  TOVIK_TRY(r_.read_null());
  TOVIK_ASSIGN_OR_RETURN(more, r_.object_next(first));
  if (more) return make_err(r_.error_at(r_.offset() + 1, "expected `}`"));
  return {};
}

// A whole JSON value. Object members keep their text order; a repeated name keeps both members
// (lookups with `find` see the first).
class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.kind_ = ValueKind::Bool; v.bool_ = b; return v; }
  static Value number(Number n) { Value v; v.kind_ = ValueKind::Number; v.number_ = n; return v; }
  static Value string(std::string s) { Value v; v.kind_ = ValueKind::String; v.string_ = std::move(s); return v; }
  static Value array(std::vector<Value> items = {}) { Value v; v.kind_ = ValueKind::Array; v.array_ = std::move(items); return v; }
  static Value object(std::vector<std::pair<std::string, Value>> members = {}) {
    Value v; v.kind_ = ValueKind::Object; v.members_ = std::move(members); return v;
  }

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  bool as_bool() const { return bool_; }
  const Number& as_number() const { return number_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return array_; }
  std::vector<Value>& items() { return array_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  std::vector<std::pair<std::string, Value>>& members() { return members_; }
  // The first member named `name`, or null.
  const Value* find(std::string_view name) const;

 private:
  ValueKind kind_ = ValueKind::Null;
  bool bool_ = false;
  Number number_;
  std::string string_;
  std::vector<Value> array_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses a whole text holding one value (whitespace around it allowed).
JsonResult<Value> parse(std::string_view text);
// Parses the next value at the reader's position (used by typed decoders for free-form members).
JsonResult<Value> read_value(Reader& reader);

// The float text form: the shortest digits that read back to the same double (the closest such
// when several exist), positional for decimal exponents -5 to 15 ("3.0", "12.5", "0.00001"),
// otherwise "1e+16", "1.5e-7"; zero as "0.0" or "-0.0". `v` must be finite.
void append_float(std::string& out, double v);
// A quoted JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX (lower-case hex),
// every other byte as it is.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next object member; its value follows with one of the calls below.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void uint(uint64_t v);
  void sint(int64_t v);
  // A finite double in the float text form; JSON has no text for NaN or the infinities, so those
  // are written as null (callers that want another stand-in write it themselves).
  void float64(double v);
  void string(std::string_view s);
  void number(const Number& n);
  void value(const Value& v);

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before a value (nothing after a key).
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // Per open container: the number of values written so far.
  std::vector<uint64_t> counts_;
};

// The whole value as compact or pretty text.
std::string to_string(const Value& v, bool pretty = false);

}  // namespace tovik::json
