/*
 * Turns JSON text into tokens, typed fields or a tree of values, and turns values back into text.
 * Reader is a pull parser: a caller peeks at the next value, then calls the matching read, and
 * walks a container with begin, one next call before each element, and for objects a key and a
 * colon before the value. Token reads hand their `_once` step to streamed, which repeats it from
 * restart_ when the held text ended too early; pos_, depth_, hit_end_ and after_comma_ carry the
 * state between them. Decoder and read_value sit on those reads, and Writer mirrors them for
 * output, with counts_ deciding commas and indentation.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/debug_format.h"

namespace tovik::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Takes both letter cases and gives -1 for anything else, which read_escape turns into an error;
// the result must be tested before it is cast to unsigned.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range of `cp` picks one to four bytes, with six bits in each byte after the first. U+20AC
// takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC. Surrogates are not
// checked here; read_escape has refused or combined them before it calls.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Gives the length of the multi-byte sequence at `s`, or 0 when it is malformed or cut short by
// `avail`; the two cases look the same to the caller. ASCII also gives 0, so callers deal with
// bytes below 0x80 first. The first byte is read untested, so `avail` must be at least 1.
size_t utf8_sequence_length(const unsigned char* s, size_t avail) {
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  unsigned char b = s[0];
  // Leads C0 and C1 are left out because they could only encode values that fit in one byte.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (b == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (b == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the escape whose backslash is at `p`. Done moves `p` past it; Cut and Bad leave `p` and
// `out` as they were, so the caller can try again with more text. Bad sets `at` one past the
// offending place, the form error_at expects. With a null `out` the escape is checked but nothing
// is stored.
EscapeRead read_escape(const unsigned char* s, size_t n, size_t& p, std::string* out, const char*& message,
                       size_t& at) {
  auto bad = [&](size_t position, const char* why) {
    at = position;
    message = why;
    return EscapeRead::Bad;
  };
  auto read_hex4 = [&](size_t from, uint32_t& value) -> EscapeRead {
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
      // The end is tested digit by digit, so a wrong digit that is already held is reported as Bad
      // even when the four digits are not all there.
      if (from + i >= n) return EscapeRead::Cut;
      const int h = hex_value(s[from + i]);
      if (h < 0) return bad(from + i + 1, "invalid escape");
      value = value * 16 + static_cast<uint32_t>(h);
    }
    return EscapeRead::Done;
  };
  auto put = [&](char c) {
    if (out != nullptr) out->push_back(c);
  };
  size_t q = p + 1;
  if (q >= n) return EscapeRead::Cut;
  switch (static_cast<char>(s[q])) {
    case '"': put('"'); break;
    case '\\': put('\\'); break;
    case '/': put('/'); break;
    case 'b': put('\b'); break;
    case 'f': put('\f'); break;
    case 'n': put('\n'); break;
    case 'r': put('\r'); break;
    case 't': put('\t'); break;
    case 'u': {
      uint32_t cp = 0;
      if (EscapeRead r = read_hex4(q + 1, cp); r != EscapeRead::Done) return r;
      // `q` moves from the `u` to the last hex digit. The offsets below count from there: q + 1
      // and q + 2 are the next escape's backslash and `u`, q + 3 to q + 6 its digits.
      q += 4;
      // A trailing surrogate can only follow a leading one, and the branch below consumes that
      // pair as a whole, so meeting one here means it stands alone.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return bad(q + 1, "invalid unicode code point");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (q + 2 >= n) return EscapeRead::Cut;
        if (s[q + 1] != '\\' || s[q + 2] != 'u') return bad(q + 2, "unexpected end of hex escape");
        uint32_t low = 0;
        if (EscapeRead r = read_hex4(q + 3, low); r != EscapeRead::Done) return r;
        if (low < 0xDC00 || low > 0xDFFF) return bad(q + 7, "lone leading surrogate in hex escape");
        // Each surrogate carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low part is
        // 0x200, and with 0x10000 the sum is 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        q += 6;
      }
      if (out != nullptr) append_utf8(*out, cp);
      break;
    }
    default: return bad(q + 1, "invalid escape");
  }
  p = q + 1;
  return EscapeRead::Done;
}

// Hands out at most `piece_` bytes per call, so a text in memory can stand in for a source that
// delivers in parts. Once the text is used up it returns 0, which Reader::refill takes as the end.
JsonResult<size_t> TextPieces::read(char* into, size_t capacity) {
  const size_t n = std::min({piece_, capacity, text_.size() - at_});
  std::memcpy(into, text_.data() + at_, n);
  at_ += n;
  return n;
}

std::string JsonError::display() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Integers above 2^53 may be rounded to the nearest double.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

// Integers go straight to float instead of through double, so they are rounded once, not twice.
float Number::as_float() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<float>(u);
    case Kind::Signed: return static_cast<float>(i);
    case Kind::Float: return static_cast<float>(f);
  }
  return static_cast<float>(f);
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a streaming reader holds at first; it doubles whenever one token needs more.
constexpr size_t kWindowBytes = 64 * 1024;
}  // namespace

// Starts with nothing held: the first read finds the end at once and makes streamed call refill.
// `start` and `depth` let a reader begin in the middle of a larger text and still report positions
// and nesting as counted from that text's beginning. The source is kept by pointer and must
// outlive the reader.
Reader::Reader(Source& source, size_t max_depth, Position start, size_t depth)
    : max_depth_(max_depth), depth_(depth), source_(&source), source_done_(false), base_(start) {
  window_.resize(kWindowBytes);
  text_ = std::string_view(window_.data(), 0);
}

// `offset` counts within the held text and is one past the byte at fault, which makes the column
// one-based. In "[1,\n x" the x is at 5, so callers pass 6; the line starts at 4 and the column is
// 2. Lines already let go are counted in base_, so the scan covers held text alone.
JsonError Reader::error_at(size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  JsonError e;
  e.message = std::move(message);
  e.has_position = true;
  e.offset = base_.offset + offset;
  uint64_t line = base_.line;
  uint64_t line_start = base_.line_start;
  const char* base = text_.data();
  for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', base + offset - p))) != nullptr; ++p) {
    ++line;
    line_start = base_.offset + static_cast<uint64_t>(p - base) + 1;
  }
  e.line = line;
  e.column = e.offset - line_start;
  return e;
}

// Drops the first `keep` bytes, moves the rest to the front of the window and reads until `need`
// bytes are held or the source ends. Newlines in the dropped part are added to base_ first, while
// base_.offset still names the old start; afterwards their positions would come out wrong. Views
// into the held text handed out earlier no longer hold their contents after this.
JsonStatus Reader::refill(size_t keep, size_t need) {
  const char* data = text_.data();
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + keep - p))) != nullptr; ++p) {
    ++base_.line;
    base_.line_start = base_.offset + static_cast<uint64_t>(p - data) + 1;
  }
  base_.offset += keep;
  size_t held = text_.size() - keep;
  std::memmove(window_.data(), window_.data() + keep, held);
  // Both are offsets into the held text, so they shift with it.
  pos_ -= keep;
  restart_ -= keep;
  // Asks for at least one byte beyond what is held. That guarantees progress, and it leaves room
  // in the window: a read with no capacity would return 0 and be mistaken for the end of the
  // source.
  need = std::max(need, held + 1);
  if (need > window_.size()) window_.resize(std::max(need, 2 * window_.size()));  // one token fills the window
  while (held < need && !source_done_) {
    TOVIK_ASSIGN_OR_RETURN(size_t got, source_->read(window_.data() + held, window_.size() - held));
    if (got == 0) source_done_ = true;
    held += got;
  }
  // text_ is set last because the resize may have moved the window's storage.
  text_ = std::string_view(window_.data(), held);
  return {};
}

// When the held text runs out here, all of it has been passed, so refill drops it whole and a long
// run of whitespace does not make the window grow.
JsonStatus Reader::skip_whitespace() {
  while (true) {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    if (pos_ < text_.size() || source_done_) return {};
    TOVIK_TRY(refill(pos_, 1));
  }
}

template <class Op>
inline auto Reader::streamed(Op&& op) -> decltype(op()) {
  // Most reads end within what is held: one attempt, whitespace before the token skipped by it.
  // (One result object, returned from every path, so it is built in place.)
  after_comma_ = false;
  // `op` may be run several times, so it must start from restart_ and leave nothing behind that a
  // second run would trip over. The depth is saved for the same reason: a step may have changed
  // depth_ before it met the end.
  restart_ = pos_;
  const size_t depth = depth_;
  hit_end_ = false;
  auto r = op();
  // A success is thrown away too if it touched the end of what is held: "12" may turn out to be
  // the start of "123". Once the source is done the end is real, and the result stands, error or
  // not.
  if (!hit_end_ || source_done_) return r;
  while (true) {
    // The read met the end of what is held. Whitespace before its token (or after its comma) is
    // let go; the rest is read again from there once twice as much of it is held (or the text has
    // ended), so a long token costs a few readings, not one per piece.
    pos_ = restart_;
    depth_ = depth;
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    restart_ = pos_;
    // Asking for twice the unread text keeps the total work linear in the token's length: the
    // attempts scan 1, 2, 4 and so on times the first amount. With nothing unread the request is
    // 0, which refill raises to one byte.
    if (auto st = refill(pos_, 2 * (text_.size() - pos_)); !st) {
      r = make_err(std::move(st).error());
      return r;
    }
    // The held part may have been all whitespace, with more of it arriving now; it is dropped here
    // so that restart_ lands on the token itself.
    if (auto st = skip_whitespace(); !st) {
      r = make_err(std::move(st).error());
      return r;
    }
    restart_ = pos_;
    hit_end_ = false;
    r = op();
    if (!hit_end_ || source_done_) return r;
  }
}

// Borrows the line count of error_at. That gives the column as offset minus line start, so
// subtracting the column from the offset gives the line start back. The result can be passed as
// `start` to another Reader.
JsonResult<Position> Reader::position() {
  TOVIK_TRY(skip_whitespace());
  const JsonError at = error_at(pos_, std::string());
  return Position{at.offset, at.line, at.offset - at.column};
}

// Consumes whitespace and nothing else; the view starts at the next byte to read and is empty at
// the end of the text. It lasts until the window is next refilled.
JsonResult<std::string_view> Reader::held() {
  // Called once per record: whitespace within what is held is skipped here, without a call.
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) TOVIK_TRY(skip_whitespace());
  return text_.substr(pos_);
}

// Keeps everything from pos_ on and asks for twice as much, so a caller working on held() can
// repeat this until its record is complete. It must call held() again afterwards, as the text has
// moved.
JsonStatus Reader::hold_more() {
  if (ended()) return {};
  return refill(pos_, 2 * (text_.size() - pos_));
}

// Leaves pos_ on the byte it returns, so the caller decides whether to consume it. Bytes come back
// as 0 to 255, which keeps -1 free to mean the end.
int Reader::peek_byte() {
  while (!at_end(pos_)) {
    char c = text_[pos_];
    if (is_whitespace(c)) {
      ++pos_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// Meant to follow a peek_byte that found the wrong thing: pos_ is then on the offending byte or at
// the end, and this picks the message to match.
JsonError Reader::eof_or(const char* eof_message, const char* message) {
  if (at_end(pos_)) return error_at(text_.size(), eof_message);
  return error_at(pos_ + 1, message);
}

JsonResult<ValueKind> Reader::peek_value() { return streamed([&] { return peek_value_once(); }); }

// Judges by the first byte alone and consumes nothing but whitespace. "nope" is therefore
// announced as Null, and the error comes from read_null.
JsonResult<ValueKind> Reader::peek_value_once() {
  int c = peek_byte();
  switch (c) {
    case -1: return make_err(error_at(text_.size(), "EOF while parsing a value"));
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
      if (c == '-' || is_digit(c)) return ValueKind::Number;
      return make_err(error_at(pos_ + 1, "expected value"));
  }
}

namespace {
// Consumes `word` at `pos`, reporting the first byte that differs.
template <class AtEnd>
JsonStatus expect_word(Reader& r, std::string_view text, size_t& pos, std::string_view word, AtEnd&& at_end) {
  // The end is tested before each byte of the word and not after the last, so a word that ends
  // exactly where the held text does needs no second attempt. What follows is not examined: in
  // "nullx" the x is left for the next read to refuse.
  for (char w : word) {
    if (at_end(pos)) return make_err(r.error_at(text.size(), "EOF while parsing a value"));
    if (text[pos] != w) return make_err(r.error_at(pos + 1, "expected ident"));
    ++pos;
  }
  return {};
}
}  // namespace

JsonStatus Reader::read_null() { return streamed([&] { return read_null_once(); }); }

JsonStatus Reader::read_null_once() {
  if (peek_byte() != 'n') return make_err(eof_or("EOF while parsing a value", "expected value"));
  return expect_word(*this, text_, pos_, "null", [&](size_t i) { return at_end(i); });
}

JsonResult<bool> Reader::read_bool() { return streamed([&] { return read_bool_once(); }); }

JsonResult<bool> Reader::read_bool_once() {
  auto at_end_of = [&](size_t i) { return at_end(i); };
  int c = peek_byte();
  if (c == 't') {
    TOVIK_TRY(expect_word(*this, text_, pos_, "true", at_end_of));
    return true;
  }
  if (c == 'f') {
    TOVIK_TRY(expect_word(*this, text_, pos_, "false", at_end_of));
    return false;
  }
  return make_err(eof_or("EOF while parsing a value", "expected value"));
}

JsonResult<Number> Reader::read_number() { return streamed([&] { return read_number_once(); }); }

JsonResult<Number> Reader::read_number_once() {
  int c = peek_byte();
  if (c != '-' && !is_digit(c)) return make_err(eof_or("EOF while parsing a value", "invalid number"));
  return parse_number_at_pos();
}

// Checks the JSON number grammar in one pass, noting where the integer and fraction digits lie and
// summing the integer part, then lets number_value choose the representation. pos_ moves once the
// grammar is satisfied; what comes after the number is the caller's concern.
JsonResult<Number> Reader::parse_number_at_pos() {
  const size_t start = pos_;
  const size_t n = text_.size();
  // A number that reaches the end of what is held may go on in what is still to come.
  auto at = [&](size_t i) -> int { return at_end(i) ? -1 : static_cast<unsigned char>(text_[i]); };
  auto bad = [&](size_t i) -> JsonError {
    if (i >= n) return error_at(n, "EOF while parsing a value");
    return error_at(i + 1, "invalid number");
  };

  size_t p = pos_;
  bool negative = false;
  if (at(p) == '-') {
    negative = true;
    ++p;
  }
  uint64_t mantissa = 0;
  bool overflow = false;
  size_t int_start = p;
  if (at(p) == '0') {
    ++p;
    // JSON allows no leading zeros, so "01" is refused at the 1.
    if (is_digit(at(p))) return make_err(bad(p));
  } else if (is_digit(at(p))) {
    while (is_digit(at(p))) {
      uint64_t digit = static_cast<uint64_t>(at(p) - '0');
      // After an overflow the mantissa is meaningless and number_value goes back to the text, but
      // the digits must still be passed to find the number's end. 18446744073709551615 still fits;
      // with a final 6 the addition overflows.
      if (!overflow && (__builtin_mul_overflow(mantissa, 10, &mantissa) || __builtin_add_overflow(mantissa, digit, &mantissa))) {
        overflow = true;
      }
      ++p;
    }
  } else {
    return make_err(bad(p));
  }
  size_t int_end = p;
  bool integral = true;
  size_t frac_start = p, frac_end = p;
  if (at(p) == '.') {
    // A point or an exponent makes the number a float even when its value is whole: 1.0 and 1e2 do
    // not become integers.
    integral = false;
    ++p;
    if (!is_digit(at(p))) return make_err(bad(p));
    frac_start = p;
    while (is_digit(at(p))) ++p;
    frac_end = p;
  }
  int64_t exponent = 0;
  if (at(p) == 'e' || at(p) == 'E') {
    integral = false;
    ++p;
    bool exp_negative = false;
    if (at(p) == '+' || at(p) == '-') {
      exp_negative = at(p) == '-';
      ++p;
    }
    if (!is_digit(at(p))) return make_err(bad(p));
    while (is_digit(at(p))) {
      // Digits stop counting once the exponent reaches 1000000000, so a very long one cannot
      // overflow; the largest value possible is 9999999999. The exact size no longer matters
      // there, since number_value uses the exponent just to tell too large from too small.
      if (exponent < 1000000000) exponent = exponent * 10 + (at(p) - '0');
      ++p;
    }
    if (exp_negative) exponent = -exponent;
  }
  pos_ = p;

  const char* base = text_.data();
  // The pointers refer to the held text, which stays put because nothing refills it before
  // number_value is done.
  NumberText t;
  t.start = base + start;
  t.end = base + p;
  t.int_start = base + int_start;
  t.int_end = base + int_end;
  t.frac_start = base + frac_start;
  t.frac_end = base + frac_end;
  t.exponent = exponent;
  t.mantissa = mantissa;
  t.negative = negative;
  t.overflow = overflow;
  t.integral = integral;
  Number value;
  switch (number_value(t, value)) {
    case NumberFate::Value: return value;
    case NumberFate::OutOfRange: return make_err(error_at(p, "number out of range"));
    case NumberFate::Invalid: break;
  }
  return make_err(error_at(p, "invalid number"));
}

// Prefers an exact integer: unsigned when there is no minus sign, signed when there is one.
// Anything with a fraction or exponent, or too large for 64 bits, is converted from its text to a
// double, so 18446744073709551616 becomes a float rather than an error.
NumberFate number_value(const NumberText& t, Number& out) {
  if (t.integral && !t.overflow) {
    if (!t.negative) {
      out = Number::from_unsigned(t.mantissa);
      return NumberFate::Value;
    }
    // An integer cannot hold a negative zero, so "-0" becomes a float to keep its sign.
    if (t.mantissa == 0) {
      out = Number::from_float(-0.0);
      return NumberFate::Value;
    }
    // The magnitude 2^63 is valid as a negative number but does not fit int64_t as a positive one,
    // so it cannot be made by negation. One more, -9223372036854775809, falls through to the float
    // conversion.
    if (t.mantissa <= (uint64_t{1} << 63)) {
      out = Number::from_signed(t.mantissa == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                                   : -static_cast<int64_t>(t.mantissa));
      return NumberFate::Value;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(t.start, t.end, value);
  if (ec == std::errc() && end == t.end) {
    out = Number::from_float(value);
    return NumberFate::Value;
  }
  if (ec != std::errc::result_out_of_range) return NumberFate::Invalid;
  // Decimal exponent of the first significant digit decides between overflow and underflow.
  int64_t magnitude = 0;
  // Finds the power of ten of the first non-zero digit. In 123e400 it is 2, and 2 + 400 is
  // positive: out of range. In 0.001e-400 it is -3, and -3 - 400 is negative: the value is too
  // small and becomes a zero that keeps its sign.
  bool found = false;
  for (const char* i = t.int_start; i < t.int_end; ++i) {
    if (*i != '0') {
      magnitude = static_cast<int64_t>(t.int_end - i) - 1;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const char* i = t.frac_start; i < t.frac_end; ++i) {
      if (*i != '0') {
        magnitude = -static_cast<int64_t>(i - t.frac_start) - 1;
        found = true;
        break;
      }
    }
  }
  if (found && magnitude + t.exponent < 0) {
    out = Number::from_float(t.negative ? -0.0 : 0.0);
    return NumberFate::Value;
  }
  return NumberFate::OutOfRange;
}

// The returned view points into the held text when the string has no escapes, and into `scratch`
// when it has. Either way it must be used or copied before the next read or the next change to
// `scratch`.
JsonResult<std::string_view> Reader::read_string(std::string& scratch) {
  return streamed([&] { return read_string_once(scratch); });
}

JsonResult<std::string_view> Reader::read_string_once(std::string& scratch) {
  if (peek_byte() != '"') return make_err(eof_or("EOF while parsing a value", "expected value"));
  ++pos_;
  const size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t start = pos_;
  bool escaped = false;
  size_t p = pos_;
  // Plain ASCII, the usual content, in a tight loop; anything else goes the long way below.
  while (p < n && s[p] >= 0x20 && s[p] < 0x80 && s[p] != '"' && s[p] != '\\') ++p;
  if (p < n && s[p] == '"') {
    pos_ = p + 1;
    return text_.substr(start, p - start);
  }
  while (true) {
    // A repeated attempt starts over at the opening quote, and the first escape assigns `scratch`
    // afresh, so text from an abandoned attempt does not remain in the result.
    if (at_end(p)) return make_err(error_at(n, "EOF while parsing a string"));
    unsigned char c = s[p];
    if (c == '"') {
      if (!escaped) {
        pos_ = p + 1;
        return text_.substr(start, p - start);
      }
      pos_ = p + 1;
      return std::string_view(scratch);
    }
    if (c < 0x20) return make_err(error_at(p + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c == '\\') {
      // Copying starts at the first escape: what came before it is taken over in one piece, and
      // from then on each part is appended. For `ab\nc`, `scratch` gets "ab", then the newline
      // from read_escape, then "c".
      if (!escaped) {
        escaped = true;
        scratch.assign(text_.data() + start, p - start);
      }
      const char* message = nullptr;
      size_t at = 0;
      switch (read_escape(s, n, p, &scratch, message, at)) {
        // read_escape has already moved `p` past the escape, so the outer loop goes straight on.
        case EscapeRead::Done: continue;
        // The result of at_end is ignored; the call records that the held text ran out, so
        // streamed reads the string again with more. If the source is done, the error below
        // stands.
        case EscapeRead::Cut:
          (void)at_end(n);
          return make_err(error_at(n, "EOF while parsing a string"));
        case EscapeRead::Bad: return make_err(error_at(at, message));
      }
    }
    if (c >= 0x80) {
      // The longest sequence ends at p + 3. A zero length with that byte already held is a real
      // error, while otherwise more text could still complete the sequence.
      size_t len = utf8_sequence_length(s + p, n - p);
      if (len == 0) {
        // A sequence the end of what is held cuts short may be whole once the rest has come.
        (void)at_end(p + 3);
        return make_err(error_at(p + 1, "invalid unicode code point"));
      }
      if (escaped) scratch.append(text_.data() + p, len);
      p += len;
      continue;
    }
    if (escaped) scratch.push_back(static_cast<char>(c));
    ++p;
  }
}

// pos_ must be on the opening bracket. The depth is tested before anything is consumed, so the
// error points at the bracket that would go one level too deep. The level is given back where the
// closing bracket is read, in next_once or array_end_exact_once.
JsonStatus Reader::enter() {
  if (depth_ >= max_depth_) return make_err(error_at(pos_ + 1, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

JsonStatus Reader::begin_array() { return streamed([&] { return begin_array_once(); }); }

JsonStatus Reader::begin_array_once() {
  if (peek_byte() != '[') return make_err(eof_or("EOF while parsing a value", "expected value"));
  return enter();
}

JsonStatus Reader::begin_object() { return streamed([&] { return begin_object_once(); }); }

JsonStatus Reader::begin_object_once() {
  if (peek_byte() != '{') return make_err(eof_or("EOF while parsing a value", "expected value"));
  return enter();
}

// The caller sets `first` to true after begin_array and calls this before each element. True means
// an element follows; false means the closing bracket has been consumed and the array is finished.
JsonResult<bool> Reader::array_next(bool& first) { return streamed([&] { return next_once(first, false); }); }

JsonResult<bool> Reader::object_next(bool& first) { return streamed([&] { return next_once(first, true); }); }

// For [1,2] the first call sees the 1 and returns true, the second consumes the comma and returns
// true at the 2, and the third consumes the bracket and returns false. An empty container gives
// false on the first call.
JsonResult<bool> Reader::next_once(bool& first, bool object) {
  const char close = object ? '}' : ']';
  // On a repeated attempt the comma may already have been consumed. Without this flag the step
  // would take the next element for a missing comma. streamed clears it when a new read starts,
  // not between attempts.
  if (!after_comma_) {
    int c = peek_byte();
    if (c < 0) return make_err(error_at(text_.size(), object ? "EOF while parsing an object" : "EOF while parsing a list"));
    if (c == close) {
      ++pos_;
      --depth_;
      // A caller that uses one flag for nested containers is then back in the outer one, where a
      // comma or a bracket must come next.
      first = false;
      return false;
    }
    if (first) {
      first = false;
      if (object && c != '"') return make_err(error_at(pos_ + 1, "key must be a string"));
      return true;
    }
    if (c != ',') return make_err(error_at(pos_ + 1, object ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    // Whitespace after the comma may run on beyond what is held: resume here, not at the comma.
    restart_ = pos_;
    after_comma_ = true;
  }
  int next = peek_byte();
  if (next < 0) return make_err(error_at(text_.size(), "EOF while parsing a value"));
  // The bracket is looked for again after the comma, so that "[1,]" is refused here and not by
  // whatever reads the element.
  if (next == close) return make_err(error_at(pos_ + 1, "trailing comma"));
  if (object && next != '"') return make_err(error_at(pos_ + 1, "key must be a string"));
  return true;
}

JsonStatus Reader::array_end_exact() { return streamed([&] { return array_end_exact_once(); }); }

// Closes an array whose elements the caller has already read in full, where array_next would
// accept another one. After two elements, "[1,2,3]" fails at the 3, and "[1,2,]" is reported as a
// trailing comma.
JsonStatus Reader::array_end_exact_once() {
  // On a repeated attempt the comma is behind pos_ already, so it is taken as seen instead of
  // peeked at.
  int c = after_comma_ ? ',' : peek_byte();
  if (c < 0) return make_err(error_at(text_.size(), "EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    if (!after_comma_) {
      ++pos_;
      restart_ = pos_;
      after_comma_ = true;
    }
    int next = peek_byte();
    if (next == ']') return make_err(error_at(pos_ + 1, "trailing comma"));
    if (next < 0) return make_err(error_at(text_.size(), "trailing characters"));
  }
  return make_err(error_at(pos_ + 1, "trailing characters"));
}

JsonStatus Reader::read_colon() { return streamed([&] { return read_colon_once(); }); }

JsonStatus Reader::read_colon_once() {
  int c = peek_byte();
  if (c < 0) return make_err(error_at(text_.size(), "EOF while parsing an object"));
  if (c != ':') return make_err(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  return {};
}

JsonResult<Number> Reader::read_numeric_key() { return streamed([&] { return read_numeric_key_once(); }); }

// Reads a key such as "42" as a number without going through a string. The bytes next to the
// quotes are looked at directly rather than with peek_byte, which would skip whitespace and let
// "42 " pass.
JsonResult<Number> Reader::read_numeric_key_once() {
  static constexpr const char* kNotNumeric = "invalid value: expected key to be a number in quotes";
  if (peek_byte() != '"') return make_err(eof_or("EOF while parsing an object", "key must be a string"));
  ++pos_;
  if (at_end(pos_)) return make_err(error_at(text_.size(), "EOF while parsing a string"));
  int c = static_cast<unsigned char>(text_[pos_]);
  if (c != '-' && !is_digit(c)) return make_err(error_at(pos_ + 1, kNotNumeric));
  TOVIK_ASSIGN_OR_RETURN(Number n, parse_number_at_pos());
  if (at_end(pos_)) return make_err(error_at(text_.size(), "EOF while parsing a string"));
  if (text_[pos_] != '"') return make_err(error_at(pos_ + 1, kNotNumeric));
  ++pos_;
  return n;
}

// Skipped values go through the normal reads, so a syntax error inside one is still reported.
JsonStatus Reader::skip_value() {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, peek_value());
  switch (kind) {
    case ValueKind::Null: return read_null();
    case ValueKind::Bool: {
      TOVIK_TRY(read_bool());
      return {};
    }
    case ValueKind::Number: {
      TOVIK_TRY(read_number());
      return {};
    }
    case ValueKind::String: {
      std::string scratch;
      TOVIK_TRY(read_string(scratch));
      return {};
    }
    case ValueKind::Array:
    case ValueKind::Object: return skip_container();
  }
  return {};
}

// Iterative, so skipping needs no stack beyond one byte per open container (bounded by kMaxDepth).
JsonStatus Reader::skip_container() {
  std::string open;  // '[' or '{' per container opened here
  std::string scratch;
  bool first = true;
  while (true) {
    // Start the value at the current position: a container is entered, a scalar consumed.
    TOVIK_ASSIGN_OR_RETURN(ValueKind kind, peek_value());
    if (kind == ValueKind::Array || kind == ValueKind::Object) {
      TOVIK_TRY(kind == ValueKind::Array ? begin_array() : begin_object());
      open.push_back(kind == ValueKind::Array ? '[' : '{');
      first = true;
    } else {
      switch (kind) {
        case ValueKind::Null: TOVIK_TRY(read_null()); break;
        case ValueKind::Bool: TOVIK_TRY(read_bool()); break;
        case ValueKind::Number: TOVIK_TRY(read_number()); break;
        default: TOVIK_TRY(read_string(scratch)); break;
      }
      first = false;
    }
    // Advance to the next value to start, closing finished containers on the way.
    while (true) {
      // Nothing is open once the outermost container has been closed, and that ends the skip. For
      // {"a":[1]} the stack grows to "{[", shrinks to "{" at the bracket and is empty at the
      // brace.
      if (open.empty()) return {};
      bool more = false;
      if (open.back() == '[') {
        TOVIK_ASSIGN_OR_RETURN(more, array_next(first));
      } else {
        TOVIK_ASSIGN_OR_RETURN(more, object_next(first));
        if (more) {
          // The key and colon are passed here so that the outer loop starts at a value in arrays
          // and objects alike.
          TOVIK_TRY(read_string(scratch));
          TOVIK_TRY(read_colon());
        }
      }
      if (more) break;
      open.pop_back();
      first = false;
    }
  }
}

JsonStatus Reader::finish() { return streamed([&] { return finish_once(); }); }

// In a streaming read the end counts once the source is done: until then, reaching the end of what
// is held makes streamed fetch more and look again.
JsonStatus Reader::finish_once() {
  if (peek_byte() >= 0) return make_err(error_at(pos_ + 1, "trailing characters"));
  return {};
}

// Words the value for an "invalid type" message. Scalars are consumed, so malformed ones give
// their own syntax error instead; for a container the opening bracket is enough, and its contents
// are not looked at.
JsonResult<std::string> Reader::describe_unexpected() {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, peek_value());
  switch (kind) {
    case ValueKind::Null:
      TOVIK_TRY(read_null());
      return std::string("null");
    case ValueKind::Bool: {
      TOVIK_ASSIGN_OR_RETURN(bool b, read_bool());
      return std::string(b ? "boolean `true`" : "boolean `false`");
    }
    case ValueKind::Number: {
      TOVIK_ASSIGN_OR_RETURN(Number n, read_number());
      std::string out;
      switch (n.kind) {
        case Number::Kind::Unsigned: out = "integer `" + std::to_string(n.u) + "`"; break;
        case Number::Kind::Signed: out = "integer `" + std::to_string(n.i) + "`"; break;
        case Number::Kind::Float:
          out = "floating point `";
          append_float(out, n.f);
          out += "`";
          break;
      }
      return out;
    }
    case ValueKind::String: {
      std::string scratch;
      TOVIK_ASSIGN_OR_RETURN(std::string_view s, read_string(scratch));
      return "string " + debug_quoted(s);
    }
    case ValueKind::Array: return std::string("sequence");
    case ValueKind::Object: return std::string("map");
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Decoder

JsonStatus Decoder::invalid_type(std::string_view expected) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  const bool container = kind == ValueKind::Array || kind == ValueKind::Object;
  TOVIK_ASSIGN_OR_RETURN(std::string found, r_.describe_unexpected());
  std::string message = "invalid type: " + found + ", expected " + std::string(expected);
  // A container was not consumed: point at its opening bracket. A scalar at its last byte.
  return make_err(container ? r_.error_at(r_.offset() + 1, std::move(message)) : r_.error(std::move(message)));
}

// `out` is written on success alone. A minus sign always leads to an error: -1 is a Signed number,
// and -0 arrives as the float -0.0. Whole floats such as 1.0 are refused as well, as are integers
// of 2^64 and above, which number_value has made floats.
JsonStatus Decoder::number_to_unsigned(const Number& n, uint64_t max, const char* expected, uint64_t& out) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return make_err(r_.error("invalid value: integer `" + std::to_string(n.u) + "`, expected " + expected));
      out = n.u;
      return {};
    case Number::Kind::Signed:
      return make_err(r_.error("invalid value: integer `" + std::to_string(n.i) + "`, expected " + expected));
    case Number::Kind::Float: {
      std::string message = "invalid type: floating point `";
      append_float(message, n.f);
      return make_err(r_.error(message + "`, expected " + expected));
    }
  }
  return {};
}

JsonStatus Decoder::read_u64(uint64_t& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Number) return invalid_type("u64");
  TOVIK_ASSIGN_OR_RETURN(Number n, r_.read_number());
  return number_to_unsigned(n, UINT64_MAX, "u64", out);
}

JsonStatus Decoder::read_u32(uint32_t& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Number) return invalid_type("u32");
  TOVIK_ASSIGN_OR_RETURN(Number n, r_.read_number());
  // The value passes through 64 bits so that 4294967296 fails the range check instead of being cut
  // down to 0.
  uint64_t v = 0;
  TOVIK_TRY(number_to_unsigned(n, UINT32_MAX, "u32", v));
  out = static_cast<uint32_t>(v);
  return {};
}

JsonStatus Decoder::read_f32(float& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Number) return invalid_type("f32");
  TOVIK_ASSIGN_OR_RETURN(Number n, r_.read_number());
  out = n.as_float();
  return {};
}

JsonStatus Decoder::read_bool(bool& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::Bool) return invalid_type("a boolean");
  TOVIK_ASSIGN_OR_RETURN(out, r_.read_bool());
  return {};
}

JsonStatus Decoder::read_string(std::string& out) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r_.peek_value());
  if (kind != ValueKind::String) return invalid_type("a string");
  TOVIK_ASSIGN_OR_RETURN(std::string_view s, r_.read_string(scratch_));
  // Copies at once, because the view does not outlive the next read. scratch_ is shared by the
  // calls, so its storage can be reused.
  out.assign(s);
  return {};
}

// The position in `names` is the result, so the table must list the names in the order of the
// caller's numbering, and `count` must not exceed 256. Matching is exact, including case.
JsonStatus Decoder::lookup_variant(std::string_view name, const char* const* names, size_t count,
                                   const char* expected_list, uint8_t& out) {
  for (size_t i = 0; i < count; ++i) {
    if (name == names[i]) {
      out = static_cast<uint8_t>(i);
      return {};
    }
  }
  return make_err(r_.error("unknown variant `" + std::string(name) + "`, expected " + expected_list));
}

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view name) const {
  for (const auto& [k, v] : members_) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Recursion is bounded by the reader's depth limit (kMaxDepth frames).
JsonResult<Value> read_value(Reader& r) {
  TOVIK_ASSIGN_OR_RETURN(ValueKind kind, r.peek_value());
  switch (kind) {
    case ValueKind::Null:
      TOVIK_TRY(r.read_null());
      return Value::null();
    case ValueKind::Bool: {
      TOVIK_ASSIGN_OR_RETURN(bool b, r.read_bool());
      return Value::boolean(b);
    }
    case ValueKind::Number: {
      TOVIK_ASSIGN_OR_RETURN(Number n, r.read_number());
      return Value::number(n);
    }
    case ValueKind::String: {
      std::string scratch;
      TOVIK_ASSIGN_OR_RETURN(std::string_view s, r.read_string(scratch));
      return Value::string(std::string(s));
    }
    case ValueKind::Array: {
      TOVIK_TRY(r.begin_array());
      std::vector<Value> items;
      bool first = true;
      while (true) {
        TOVIK_ASSIGN_OR_RETURN(bool more, r.array_next(first));
        if (!more) break;
        TOVIK_ASSIGN_OR_RETURN(Value item, read_value(r));
        items.push_back(std::move(item));
      }
      return Value::array(std::move(items));
    }
    case ValueKind::Object: {
      TOVIK_TRY(r.begin_object());
      std::vector<std::pair<std::string, Value>> members;
      std::string scratch;
      bool first = true;
      while (true) {
        TOVIK_ASSIGN_OR_RETURN(bool more, r.object_next(first));
        if (!more) break;
        TOVIK_ASSIGN_OR_RETURN(std::string_view key, r.read_string(scratch));
        // The key is copied before anything else is read: its view may point into the window,
        // which the colon or the value can shift or replace.
        std::string name(key);
        TOVIK_TRY(r.read_colon());
        TOVIK_ASSIGN_OR_RETURN(Value item, read_value(r));
        members.emplace_back(std::move(name), std::move(item));
      }
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}

// finish makes anything but whitespace after the value an error. Strings and keys are copied into
// the tree, so `text` is not needed afterwards.
JsonResult<Value> parse(std::string_view text) {
  Reader r(text);
  TOVIK_ASSIGN_OR_RETURN(Value v, read_value(r));
  TOVIK_TRY(r.finish());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_float(std::string& out, double v) {
  // Zero is written apart to keep its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Scientific form of the shortest round-trip digits: "-d.ddde+XX".
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int nd = 0;
  // The loop stops at the `e` of the scientific form, so `v` must be finite: the texts for
  // infinity and NaN have none. Writer::float64 turns those into null before it gets here. The
  // shortest digits of a double number at most 17, which fits the buffer.
  while (*p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  // std::from_chars accepts a minus sign but not a plus.
  if (*p == '+') ++p;
  int exp10 = 0;
  std::from_chars(p, end, exp10);
  const std::string_view d(digits, static_cast<size_t>(nd));
  // Numbers from 1e-5 up to below 1e16 are written without an exponent: 1e15 gives
  // 1000000000000000.0 and 1e16 gives 1e+16, while 1e-5 gives 0.00001 and 1e-6 stays 1e-6.
  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 >= 0) {
      const size_t int_digits = static_cast<size_t>(exp10) + 1;
      // 1500 has the digits "15" and exponent 3, so four integer digits are needed and two zeros
      // are added: "1500.0". The ".0" makes the text read back as a float and not as an integer.
      if (d.size() <= int_digits) {
        out += d;
        out.append(int_digits - d.size(), '0');
        out += ".0";
      } else {
        // 12.5 has the digits "125" and exponent 1, so the point goes after two of them.
        out += d.substr(0, int_digits);
        out.push_back('.');
        out += d.substr(int_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += d;
    }
    return;
  }
  out.push_back(d[0]);
  if (nd > 1) {
    out.push_back('.');
    out += d.substr(1);
  }
  out.push_back('e');
  // The exponent cannot be 0 here, as that case was written above, so the sign needs no third
  // choice.
  out.push_back(exp10 > 0 ? '+' : '-');
  char ebuf[8];
  out.append(ebuf, std::to_chars(ebuf, ebuf + sizeof ebuf, exp10 > 0 ? exp10 : -exp10).ptr);
}

// Copies stretches that need no escape in one piece and interrupts them for quotes, backslashes
// and control characters. Bytes from 0x80 up pass through unchanged and unchecked, so UTF-8 text
// stays as it is.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // Writes what follows the last escape, which is the whole text when there was none.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Must run once before anything that takes a place in the output. counts_ holds the number of
// entries so far for each open container and is empty at the top level. In an object the key takes
// the place: it gets the comma and the count, and after_key_ makes the value that follows add
// neither.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_.push_back(',');
  if (pretty_) newline_indent(counts_.size());
  ++counts_.back();
}

// The comma and count belong to the enclosing container, so before_value has to run before the new
// level is pushed.
void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  counts_.push_back(0);
}

// The level is popped before indenting, so the bracket lines up with the line that opened it. An
// empty container gets no line break and stays "[]" or "{}" in pretty form.
void Writer::close(char bracket) {
  uint64_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (pretty_ && n > 0) newline_indent(counts_.size());
  out_.push_back(bracket);
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::null() { before_value(); out_ += "null"; }
void Writer::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
void Writer::uint(uint64_t v) {
  before_value();
  // The longest value, 18446744073709551615, has 20 digits. std::to_chars writes no terminator, so
  // the end comes from its result.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}
void Writer::sint(int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}
// JSON has no text for infinity or NaN, so null stands for them. null() calls before_value itself,
// hence the early return: a second call would count the entry twice and add a comma.
void Writer::float64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  append_float(out_, v);
}
void Writer::string(std::string_view s) { before_value(); append_quoted(out_, s); }

void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: uint(n.u); break;
    case Number::Kind::Signed: sint(n.i); break;
    case Number::Kind::Float: float64(n.f); break;
  }
}

// Recurses once per level of nesting and writes object members in their stored order, repeated
// keys included.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: null(); break;
    case ValueKind::Bool: boolean(v.as_bool()); break;
    case ValueKind::Number: number(v.as_number()); break;
    case ValueKind::String: string(v.as_string()); break;
    case ValueKind::Array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      break;
    case ValueKind::Object:
      begin_object();
      for (const auto& [k, item] : v.members()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

// Integers are written without a point and floats with a point or an exponent, so parsing the
// result gives back the same number kinds, except that non-finite floats come back as null.
std::string to_string(const Value& v, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  w.value(v);
  return out;
}

}  // namespace tovik::json
