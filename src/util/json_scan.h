// A quick reader of the usual forms of JSON, for the hot loops of typed decoders.
//
// `Scanner` reads ahead in the text a `Reader` holds (`Reader::held`) and reads it as the Reader
// would: the same syntax, the same values (numbers and escapes are decoded by the same routines),
// the same nesting limit. It never reports an error. Whatever it does not read the way the Reader
// would (an error, a form its caller does not handle) stops it with `NotMine`, and the caller
// leaves that text to the Reader, which reads it again and decides, with its message and position.
// Reaching the end of the text held stops it with `NeedMore`: the caller holds more and scans
// again from the same place.
//
// So a caller scans one whole unit (a record) or none of it: only a unit scanned to its end is
// consumed (`used`), and a scan that stopped has consumed nothing. What makes it quick: a byte
// pointer with one bound, no per-token error values, strings checked eight bytes at a time, and
// numbers checked without being converted unless their value is asked for.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tovik::json {

class Scanner {
 public:
  enum class Stop : uint8_t { None, NeedMore, NotMine };

  // Over `held`, with `depth` containers open around it, of at most `max_depth`.
  Scanner(std::string_view held, size_t depth, size_t max_depth)
      : begin_(held.data()), p_(held.data()), end_(held.data() + held.size()), depth_(depth), max_depth_(max_depth) {}

  Stop stop() const { return stop_; }
  // Bytes read so far.
  size_t used() const { return static_cast<size_t>(p_ - begin_); }

  // Every read below returns false when it stopped the scan.

  // Stops the scan as not the scanner's to read (unless it already stopped at the end).
  bool not_mine() {
    if (stop_ == Stop::None) stop_ = Stop::NotMine;
    return false;
  }

  // The next byte after whitespace, not consumed; -1 (stopped: NeedMore) at the end of the text held.
  int peek() {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ' || !(c == ' ' || c == '\n' || c == '\t' || c == '\r')) return c;
      ++p_;
    }
    stop_ = Stop::NeedMore;
    return -1;
  }

  // Enters the array or object that opens with `bracket`.
  bool open(char bracket) {
    if (peek() != bracket) return not_mine();
    if (depth_ >= max_depth_) return not_mine();
    ++depth_;
    ++p_;
    return true;
  }
  // Before each element or member: `more` when one follows (its separating comma consumed), else
  // the closing bracket was consumed. `first` starts true and is cleared by the call.
  bool next(bool& first, char close, bool& more) {
    int c = peek();
    if (c < 0) return false;
    if (c == close) {
      ++p_;
      --depth_;
      first = false;
      more = false;
      return true;
    }
    if (!first) {
      if (c != ',') return not_mine();
      ++p_;
      c = peek();
      if (c < 0) return false;
      if (c == close) return not_mine();  // a trailing comma
    }
    first = false;
    more = true;
    return true;
  }
  // A member's name and the colon after it.
  bool member_name(std::string_view& name) {
    if (!string(name)) return false;
    if (peek() != ':') return not_mine();
    ++p_;
    return true;
  }

  // A member's name that is most often one of `names`; `index` is the one it is, or names.size()
  // for another name.
  template <size_t N>
  bool member_name_among(const std::array<std::string_view, N>& names, size_t& index) {
    if (!string_among(names, index)) return false;
    if (peek() != ':') return not_mine();
    ++p_;
    return true;
  }
  // A string that is most often one of `words` (plain ASCII without quote or backslash): each is
  // tried by its bytes before the string is scanned. `index` is the word it is, or words.size().
  template <size_t N>
  bool string_among(const std::array<std::string_view, N>& words, size_t& index) {
    if (peek() != '"') return not_mine();
    const size_t avail = static_cast<size_t>(end_ - p_) - 1;
    for (size_t i = 0; i < N; ++i) {
      const std::string_view w = words[i];
      if (avail > w.size() && p_[1 + w.size()] == '"' && same_bytes(p_ + 1, w)) {
        p_ += w.size() + 2;
        index = i;
        return true;
      }
    }
    // Another string, or one of the words written with an escape.
    std::string_view other;
    if (!string(other)) return false;
    index = N;
    for (size_t i = 0; i < N; ++i) {
      if (other == words[i]) index = i;
    }
    return true;
  }

  // A string's text: a view into the text held, or, when the string holds an escape, into the
  // scanner's own buffer (valid until the next string is read).
  bool string(std::string_view& out) {
    if (peek() != '"') return not_mine();
    const char* const start = p_ + 1;
    const char* p = start;    // a local: stores through p_ would be made at every step
    const char* run = start;  // once decoding: the plain bytes not yet copied
    bool escaped = false;
    while (true) {
      if (end_ - p >= 8) {
        const uint64_t special = special_bytes(load8(p));
        if (special == 0) {
          p += 8;
          continue;
        }
        p += std::countr_zero(special) / 8;
      } else {
        while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
        if (p == end_) return at_end();
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (escaped) {
          decoded_.append(run, static_cast<size_t>(p - run));
          out = decoded_;
        } else {
          out = std::string_view(start, static_cast<size_t>(p - start));
        }
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        if (!escaped) decoded_.clear();
        escaped = true;
        decoded_.append(run, static_cast<size_t>(p - run));
        size_t used = 0;
        const char* message = nullptr;
        size_t at = 0;
        switch (read_escape(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end_ - p), used, &decoded_,
                            message, at)) {
          case EscapeRead::Done: break;
          case EscapeRead::Cut: return at_end();
          case EscapeRead::Bad: return not_mine();
        }
        p += used;
        run = p;
        continue;
      }
      if (c < 0x80) return not_mine();  // a control character
      const size_t avail = static_cast<size_t>(end_ - p);
      const size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), avail);
      if (len == 0) return avail < 4 ? at_end() : not_mine();
      p += len;
    }
  }

  // `null`, `true` or `false` (whichever `word` is).
  bool literal(std::string_view word) {
    if (peek() < 0) return false;
    const size_t avail = static_cast<size_t>(end_ - p_);
    if (avail < word.size()) return std::memcmp(p_, word.data(), avail) == 0 ? at_end() : not_mine();
    if (std::memcmp(p_, word.data(), word.size()) != 0) return not_mine();
    p_ += word.size();
    return true;
  }

  // A number and its value, as the Reader reads it.
  bool number(Number& out) {
    NumberText t;
    if (!scan_number(t)) return false;
    if (number_value(t, out) != NumberFate::Value) return not_mine();
    return true;
  }
  // An integer within 0..max (anything else is a type or range error: not the scanner's).
  bool unsigned_integer(uint64_t max, uint64_t& out) {
    if (peek() < 0) return false;
    const char* p = p_;
    const char* digits_end = skip_digits(p);
    const size_t count = static_cast<size_t>(digits_end - p);
    // Up to 19 digits cannot overflow; more, or a leading zero, go the long way.
    if (count == 0 || count > 19 || (*p == '0' && count > 1)) return scan_unsigned(max, out);
    if (digits_end == end_) return at_end();
    if (*digits_end == '.' || *digits_end == 'e' || *digits_end == 'E') return not_mine();
    uint64_t v = 0;
    for (; p < digits_end; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > max) return not_mine();
    out = v;
    p_ = digits_end;
    return true;
  }
  // A number checked without its value: only one that might lie beyond the double's range is
  // converted, to tell.
  bool skip_number() {
    const char* p = p_;
    if (p < end_ && *p == '-') ++p;
    if (p == end_) return at_end();
    const char* int_start = p;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      p = skip_digits(p);
    } else {
      return not_mine();
    }
    const int64_t int_digits = p - int_start;
    if (p == end_) return at_end();
    if (*p >= '0' && *p <= '9') return not_mine();  // a leading zero
    if (*p == '.') {
      ++p;
      const char* frac = p;
      p = skip_digits(p);
      if (p == end_) return at_end();
      if (p == frac) return not_mine();
    }
    int64_t exponent = 0;
    if ((*p == 'e' || *p == 'E') && !scan_exponent(p, exponent)) return false;
    // Below 10^(integer digits + exponent): far from the largest double (about 1.8e308), and a
    // number too small for the smallest one is no error. A clamped exponent decides the same: a
    // positive one is far above 300, a negative one only makes the number seem larger.
    if (int_digits + exponent >= 300) return skip_number_by_value();
    p_ = p;
    return true;
  }

  // Any one value, containers included.
  bool skip_value() {
    const int c = peek();
    switch (c) {
      case -1: return false;
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '[':
      case '{': return skip_container();
      default: return skip_number();
    }
  }

 private:
  // unsigned_integer the long way.
  bool scan_unsigned(uint64_t max, uint64_t& out) {
    NumberText t;
    if (!scan_number(t)) return false;
    if (!t.integral || t.overflow || t.negative || t.mantissa > max) return not_mine();
    out = t.mantissa;
    return true;
  }
  // skip_number the long way.
  bool skip_number_by_value() {
    NumberText t;
    Number ignored;
    if (!scan_number(t)) return false;
    return number_value(t, ignored) == NumberFate::Value || not_mine();
  }

  bool at_end() {
    stop_ = Stop::NeedMore;
    return false;
  }

  // A byte loop rather than memcmp: the words are short and most differ at their first byte.
  static bool same_bytes(const char* p, std::string_view w) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (p[i] != w[i]) return false;
    }
    return true;
  }
  static bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Eight bytes with the first of them in the lowest bits, whatever the machine's byte order.
  static uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  // The high bit of each of the eight bytes that is not plain (a quote, a backslash, a control
  // character, a byte of a multi-byte character). Bits above the lowest one set may be wrong (a
  // borrow carries on), so only the lowest one is used: the first such byte.
  static uint64_t special_bytes(uint64_t x) {
    auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    return (x & kHigh) | below_space | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'));
  }
  // Past the digits that `p` starts with, eight at a time while eight are held.
  const char* skip_digits(const char* p) const {
    while (end_ - p >= 8) {
      const uint64_t x = load8(p);
      // A byte is a digit when its high half is 3 and adding 6 keeps it so.
      const uint64_t not_digit = ((x & (kOnes * 0xF0)) ^ (kOnes * 0x30)) | (((x + kOnes * 0x06) & (kOnes * 0xF0)) ^ (kOnes * 0x30));
      if (not_digit != 0) return p + std::countr_zero(not_digit) / 8;
      p += 8;
    }
    while (p < end_ && *p >= '0' && *p <= '9') ++p;
    return p;
  }

  // The text of a number, JSON syntax checked; a number that reaches the end of the text held may
  // go on beyond it.
  bool scan_number(NumberText& t) {
    const char* p = p_;
    auto digit = [&](const char* q) { return *q >= '0' && *q <= '9'; };
    t.start = p;
    if (p < end_ && *p == '-') {
      t.negative = true;
      ++p;
    }
    if (p == end_) return at_end();
    t.int_start = p;
    if (*p == '0') {
      ++p;
      if (p < end_ && digit(p)) return not_mine();
    } else if (digit(p)) {
      uint64_t m = 0;
      bool overflow = false;
      while (p < end_ && digit(p)) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        if (!overflow && (__builtin_mul_overflow(m, 10, &m) || __builtin_add_overflow(m, d, &m))) overflow = true;
        ++p;
      }
      t.mantissa = m;
      t.overflow = overflow;
    } else {
      return not_mine();
    }
    t.int_end = p;
    t.frac_start = t.frac_end = p;
    if (p == end_) return at_end();
    if (*p == '.') {
      t.integral = false;
      ++p;
      if (p == end_) return at_end();
      if (!digit(p)) return not_mine();
      t.frac_start = p;
      p = skip_digits(p);
      t.frac_end = p;
      if (p == end_) return at_end();
    }
    if (*p == 'e' || *p == 'E') {
      t.integral = false;
      if (!scan_exponent(p, t.exponent)) return false;
    }
    t.end = p;
    p_ = p;
    return true;
  }

  // An exponent, from its 'e' or 'E' at `p` on, and its value (the magnitude clamped once it
  // passes 1e9, as NumberText keeps it).
  bool scan_exponent(const char*& p, int64_t& exponent) {
    ++p;
    if (p == end_) return at_end();
    bool negative = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
      if (p == end_) return at_end();
    }
    const char* digits = p;
    p = skip_digits(p);
    if (p == end_) return at_end();
    if (p == digits) return not_mine();
    int64_t e = 0;
    for (const char* d = digits; d < p; ++d) {
      if (e < 1000000000) e = e * 10 + (*d - '0');
    }
    exponent = negative ? -e : e;
    return true;
  }

  // An array or object, whatever it holds, walked without recursion.
  bool skip_container() {
    std::array<char, kMaxDepth + 1> closers;
    size_t open_count = 0;
    bool first = true;
    while (true) {
      // At the start of a value: a container is entered, anything else read whole.
      const int c = peek();
      if (c == '[' || c == '{') {
        if (open_count == closers.size() || !open(static_cast<char>(c))) return not_mine();
        closers[open_count++] = c == '[' ? ']' : '}';
        first = true;
      } else {
        if (!skip_value()) return false;
        first = false;
      }
      // On to the next value to start, closing the containers that end on the way.
      while (true) {
        if (open_count == 0) return true;
        const char close = closers[open_count - 1];
        bool more = false;
        if (!next(first, close, more)) return false;
        if (more) {
          if (close == '}') {
            std::string_view name;
            if (!member_name(name)) return false;
          }
          break;
        }
        --open_count;
        first = false;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t depth_;
  size_t max_depth_;
  Stop stop_ = Stop::None;
  std::string decoded_;
};

}  // namespace tovik::json
