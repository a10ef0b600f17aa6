#include "util/format_number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovik {
namespace {

// The shortest round-trip digits of a finite, non-zero |v| and its decimal exponent: the value
// is 0.d1d2d3... x 10^(exp10 + 1), i.e. d1.d2d3... x 10^exp10.
struct Digits {
  char buf[32];
  int len = 0;
  int exp10 = 0;
};

Digits shortest_digits(double v) {
  Digits d;
  char tmp[64];
  // Scientific form gives the shortest digit string with one digit before the point.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  std::string_view s(tmp, static_cast<size_t>(res.ptr - tmp));
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.buf[d.len++] = s[i];
  }
  d.exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Trailing zeros carry no information ("1e+20" has none, but be safe).
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Lays the digits out in positional notation; `min_fraction` is 0 or 1 fractional digits.
void append_positional(std::string& out, const Digits& d, int min_fraction) {
  const int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.buf, static_cast<size_t>(d.len));
    return;
  }
  if (point >= d.len) {
    out.append(d.buf, static_cast<size_t>(d.len));
    out.append(static_cast<size_t>(point - d.len), '0');
    if (min_fraction > 0) out += ".0";
    return;
  }
  out.append(d.buf, static_cast<size_t>(point));
  out.push_back('.');
  out.append(d.buf + point, static_cast<size_t>(d.len - point));
}

}  // namespace

void append_float_plain(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  append_positional(out, shortest_digits(v), 0);
}

std::string format_float_plain(double v) {
  std::string out;
  append_float_plain(out, v);
  return out;
}

void append_float_debug(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  const double a = std::fabs(v);
  const Digits d = shortest_digits(v);
  if (a >= 1e-4 && a < 1e16) {
    append_positional(out, d, 1);
    return;
  }
  out.push_back(d.buf[0]);
  if (d.len > 1) {
    out.push_back('.');
    out.append(d.buf + 1, static_cast<size_t>(d.len - 1));
  }
  out.push_back('e');
  out += std::to_string(d.exp10);
}

std::string format_float_debug(double v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}

std::string format_fixed(double v, int decimals) {
  std::string out;
  if (append_special(out, v)) return out;
  // glibc's printf expands the exact binary value and rounds it to nearest, ties to even.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string format_bytes(int64_t n) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr int64_t kGiB = 1024 * 1024 * 1024;
  if (n < kKiB) return std::to_string(n) + " B";
  const double d = static_cast<double>(n);
  if (n < kMiB) return format_fixed(d / static_cast<double>(kKiB), 1) + " KB";
  if (n < kGiB) return format_fixed(d / static_cast<double>(kMiB), 1) + " MB";
  return format_fixed(d / static_cast<double>(kGiB), 2) + " GB";
}

}  // namespace tovik
