/*
 * Checks the plain records that carry property values, statistics and health results out of the
 * engine. A property value crosses as a PropValueRecord, a kind name plus one optional slot per
 * kind, and the tests convert it in both directions, then print it in a short and a debug form.
 * The last test covers figures derived from stored fields: totals, hit rates and check counts. The
 * tests share no state, and expected texts and numbers are spelled out exactly, so a change in
 * formatting or rounding fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/common/stats.h"
#include "metrics/metrics.h"
#include "query/values.h"

namespace tovik {
namespace {

TEST(PropValueRecordTest, SixKindsRoundTripThroughTheCoreValue) {
  const PropValue values[] = {
      PropValue::null(),          PropValue::boolean(true),      PropValue::integer(INT64_MIN),
      PropValue::floating(-0.5),  PropValue::string("h\xC3\xA9"), PropValue::vector({1.5f, -2.0f}),
  };
  // Parallel to values: index i picks the value, its kind name and the one slot that must be
  // filled, so a new kind goes at the same position in both arrays.
  const char* names[] = {"null", "bool", "int", "float", "string", "vector"};
  for (size_t i = 0; i < 6; ++i) {
    PropValueRecord r = core_to_python_prop_value(values[i]);
    EXPECT_EQ(r.prop_type, names[i]);
    // Only the slot of the kind is present.
    EXPECT_EQ(r.bool_value.has_value(), i == 1);
    EXPECT_EQ(r.int_value.has_value(), i == 2);
    EXPECT_EQ(r.float_value.has_value(), i == 3);
    EXPECT_EQ(r.string_value.has_value(), i == 4);
    EXPECT_EQ(r.vector_value.has_value(), i == 5);
    // The vector case compares equal because 1.5 and -2.0 are exact in f32; a value such as 0.1
    // would also survive here, having started as f32.
    EXPECT_EQ(python_to_core_prop_value(r), values[i]) << names[i];
  }
}

// The record holds doubles but the core vector holds f32, so precision is lost on the way in and
// none on the way back.
TEST(PropValueRecordTest, VectorsNarrowToF32AndWidenExactly) {
  PropValueRecord r;
  r.prop_type = "vector";
  r.vector_value = std::vector<double>{0.1, 1e300, -1e300, std::nan(""), 1e-50};
  const PropValue core = python_to_core_prop_value(r);
  ASSERT_EQ(core.kind(), PropValue::Kind::Vector);
  const PropValueRecord back = core_to_python_prop_value(core);
  ASSERT_TRUE(back.vector_value);
  const std::vector<double>& v = *back.vector_value;
  EXPECT_EQ(v[0], 0.10000000149011612);
  EXPECT_EQ(v[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2], -std::numeric_limits<double>::infinity());
  // NaN compares unequal even to itself, so equality can't be used here.
  EXPECT_TRUE(std::isnan(v[3]));
  // 1e-50 lies far below the smallest f32 subnormal, about 1.4e-45, and rounds to zero.
  EXPECT_EQ(v[4], 0.0);
  // Floats are kept at full precision.
  PropValueRecord f;
  f.prop_type = "float";
  f.float_value = 0.1;
  EXPECT_EQ(core_to_python_prop_value(python_to_core_prop_value(f)).float_value, 0.1);
}

// Kind names match exactly: "Int" and " int" read as null, while a known kind with its slot absent
// gets that kind's zero or empty value.
TEST(PropValueRecordTest, AbsentSlotsAndUnknownKindsReadAsZeroAndNull) {
  struct Case {
    const char* type;
    PropValue expected;
  } cases[] = {
      {"bool", PropValue::boolean(false)}, {"int", PropValue::integer(0)},   {"float", PropValue::floating(0.0)},
      {"string", PropValue::string("")},   {"vector", PropValue::vector({})}, {"Int", PropValue::null()},
      {" int", PropValue::null()},         {"", PropValue::null()},
  };
  for (const Case& c : cases) {
    PropValueRecord r;
    r.prop_type = c.type;
    EXPECT_EQ(python_to_core_prop_value(r), c.expected) << c.type;
  }
}

TEST(PropValueRecordTest, RepresentationAndDebugText) {
  auto rec = [](PropValue v) { return core_to_python_prop_value(std::move(v)); };
  struct Case {
    PropValueRecord r;
    const char* repr;
  } cases[] = {
      {rec(PropValue::null()), "PropValue(null)"},
      {rec(PropValue::boolean(false)), "PropValue(false)"},
      {rec(PropValue::integer(-7)), "PropValue(-7)"},
      {rec(PropValue::floating(3.0)), "PropValue(3)"},
      {rec(PropValue::floating(-0.0)), "PropValue(-0)"},
      {rec(PropValue::string("say \"hi\"")), "PropValue(\"say \"hi\"\")"},
      {rec(PropValue::vector({1, 2, 3})), "PropValue(vector, len=3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(prop_value_repr(c.r), c.repr);
  PropValueRecord odd;
  odd.prop_type = "blob";
  // An unknown kind is printed as such, not as the null that conversion makes of names it doesn't
  // know.
  EXPECT_EQ(prop_value_repr(odd), "PropValue(unknown)");

  EXPECT_EQ(prop_value_debug(rec(PropValue::integer(5))),
            "PropValue { prop_type: \"int\", bool_value: None, int_value: Some(5), float_value: None, "
            "string_value: None, vector_value: None }");
  // Unlike the short form, which leaves inner quotes bare, the debug form escapes them, and writes
  // the control byte 0x1b as a hex escape.
  EXPECT_EQ(prop_value_debug(rec(PropValue::string("a\"\\\t\x1b"))),
            "PropValue { prop_type: \"string\", bool_value: None, int_value: None, float_value: None, "
            "string_value: Some(\"a\\\"\\\\\\t\\u{1b}\"), vector_value: None }");
  // 1e-5f prints with the digits of its widened double, while 0.5 is exact.
  EXPECT_EQ(prop_value_debug(rec(PropValue::vector({0.5f, 1e-5f}))),
            "PropValue { prop_type: \"vector\", bool_value: None, int_value: None, float_value: None, "
            "string_value: None, vector_value: Some([0.5, 9.999999747378752e-6]) }");
  // A whole float keeps its ".0" here; the short form prints 3.0 as 3.
  EXPECT_EQ(prop_value_debug(rec(PropValue::floating(1.0))),
            "PropValue { prop_type: \"float\", bool_value: None, int_value: None, float_value: Some(1.0), "
            "string_value: None, vector_value: None }");
}

TEST(RecordsTest, DerivedCountsWrapAndRatesHandleZero) {
  DbStats s;
  s.snapshot_nodes = INT64_MAX;
  s.delta_nodes_created = 1;
  // INT64_MAX + 1 wraps to the minimum.
  EXPECT_EQ(s.node_count(), INT64_MIN);
  s.snapshot_edges = 5;
  s.delta_edges_added = 2;
  s.delta_edges_deleted = 10;
  // 5 + 2 - 10: a negative total is returned as it is, not clamped to zero.
  EXPECT_EQ(s.edge_count(), -3);
  // The engine's own counts, when given, are the totals: the delta's entries can record deletions
  // of ids that never existed.
  s.current_nodes = 0;
  s.current_edges = 7;
  // Zero counts as given: it replaces the derived total instead of meaning "unset".
  EXPECT_EQ(s.node_count(), 0);
  EXPECT_EQ(s.edge_count(), 7);
  EXPECT_EQ(hit_rate(0, 0), 0.0);
  // 3 hits out of 3 + 1 lookups; with no lookups at all the rate is 0, not 0/0.
  EXPECT_EQ(hit_rate(3, 1), 0.75);
  HealthCheckResult h;
  h.checks = {{"a", true, ""}, {"b", false, ""}, {"c", true, ""}};
  EXPECT_EQ(h.passed_count(), 2);
  EXPECT_EQ(h.failed_count(), 1);
}

}  // namespace
}  // namespace tovik
