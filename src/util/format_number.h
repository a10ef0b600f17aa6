// Number texts shared by every representation and message: the shortest round-trip float in
// plain and in debug form, fixed decimals, and byte sizes with a unit.
#pragma once

#include <cstdint>
#include <string>

namespace tovik {

// Shortest digits that read back as the same double, laid out without an exponent and without
// a fractional part for integral values: 1.0 -> "1", 1e20 -> "100000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0"; "NaN", "inf", "-inf".
std::string format_float_plain(double v);
void append_float_plain(std::string& out, double v);

// Shortest round-trip digits with at least one fractional digit ("1.0", "0.1", "-0.0"); values
// whose magnitude is below 1e-4 (but not zero) or at least 1e16 switch to exponent form
// ("1e-5", "1.5e16"); "NaN", "inf", "-inf".
std::string format_float_debug(double v);
void append_float_debug(std::string& out, double v);

// Exactly `decimals` fractional digits, rounded to nearest with ties to even on the exact binary
// value; "NaN", "inf", "-inf" for the special values.
std::string format_fixed(double v, int decimals);

// A byte count with a unit: below 1024 "N B"; then KB and MB with one decimal and GB with two.
// The unit is chosen before rounding, so 1048575 shows as "1024.0 KB".
std::string format_bytes(int64_t n);

}  // namespace tovik
