/*
 * Compares number formatting with literal expected texts: a positional and a debug form of the
 * shortest decimal for a double, a fixed number of decimals, and byte counts with a unit. Each
 * test walks a table and streams the input or its debug text into the failure message, so that a
 * failing row can be told from its neighbours. The rows share no state and can be reordered
 * freely.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/format_number.h"

namespace tovik {
namespace {

struct FloatCase {
  double value;
  const char* plain;
  const char* debug;
};

TEST(FormatNumberTest, ShortestFloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1.0, "1", "1.0"},
      {0.5, "0.5", "0.5"},
      {-2.25, "-2.25", "-2.25"},
      {0.1, "0.1", "0.1"},
      {0.10000000149011612, "0.10000000149011612", "0.10000000149011612"},
      {1e20, "100000000000000000000", "1e20"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {1e-5, "0.00001", "1e-5"},
      {1e-4, "0.0001", "0.0001"},
      {1e16, "10000000000000000", "1e16"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {123456.789, "123456.789", "123456.789"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
  };
  for (const FloatCase& c : cases) {
    // A null plain text skips the positional comparison, since 5e-324 and the largest double would
    // need hundreds of digits in the table.
    if (c.plain) {
      EXPECT_EQ(format_float_plain(c.value), c.plain) << c.debug;
    }
    EXPECT_EQ(format_float_debug(c.value), c.debug) << c.debug;
  }
  // Positional form of the smallest subnormal: 323 zeros after the point, then 5.
  const std::string tiny = format_float_plain(5e-324);
  // Two characters for "0.", 323 zeros and the final 5 make 326.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
}

// 0.125 and 0.375 are exact in binary, so at two decimals they are true ties: 0.12 keeps its even
// digit, while 0.375 goes up to the even 0.38.
TEST(FormatNumberTest, FixedDecimalsRoundHalfToEvenOnTheBinaryValue) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {75.0, 2, "75.00"},    {0.125, 2, "0.12"},  {0.375, 2, "0.38"}, {2.675, 2, "2.67"},  // 2.675 is below .675
      {1.5, 0, "2"},         {2.5, 0, "2"},       {3.0, 2, "3.00"},   {12.5, 1, "12.5"},
      {-0.0, 1, "-0.0"},     {std::nan(""), 2, "NaN"},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.text) << c.v;
}

TEST(FormatNumberTest, BytesChooseTheUnitBeforeRounding) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
      {-5, "-5 B"},        {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace tovik
