/*
 * Runs is_valid_utf8 and utf8_lossy over one table, so the verdict on some bytes and their
 * repaired text are checked together; for valid input the lossy form is the input itself.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

namespace tovik {
namespace {

TEST(Utf8Test, ValidationAndLossyForm) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of U+FFFD depends on how far the bytes form a possible start. E2 82 could still
  // become a character, so both collapse into one; after E0 the byte 80 is not allowed, so E0 80
  // AF yields three.
  const Row rows[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},                 // U+1F600
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                 // U+10FFFF
      {"\xC3", false, fffd},                                          // truncated
      {"a\x80" "b", false, "a" + fffd + "b"},                         // lone continuation
      {"\xC0\xAF", false, fffd + fffd},                               // overlong '/'
      {"\xE0\x80\xAF", false, fffd + fffd + fffd},                    // overlong, 3 bytes
      {"\xED\xA0\x80", false, fffd + fffd + fffd},                    // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},         // past U+10FFFF
      {"\xE2\x82" "x", false, fffd + "x"},                            // maximal subpart: one U+FFFD
      {"\xF0\x9F\x98", false, fffd},
      {"\xFF", false, fffd},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.in), row.valid) << row.lossy;
    EXPECT_EQ(utf8_lossy(row.in), row.lossy);
  }
}

}  // namespace
}  // namespace tovik
