// Identifier types and the property value shared by every subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovik {

using NodeId = uint64_t;
using ETypeId = uint32_t;
using LabelId = uint32_t;
using PropKeyId = uint32_t;
using TxId = uint64_t;
using PhysId = uint32_t;

// A property value: one of six kinds. The kind numbers are the tags of the WAL and snapshot
// encodings and must not change.
class PropValue {
 public:
  enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4, Vector = 5 };

  PropValue() = default;
  static PropValue null() { return PropValue(); }
  static PropValue boolean(bool b) { return PropValue(Storage(std::in_place_index<1>, b)); }
  static PropValue integer(int64_t v) { return PropValue(Storage(std::in_place_index<2>, v)); }
  static PropValue floating(double v) { return PropValue(Storage(std::in_place_index<3>, v)); }
  static PropValue string(std::string s) { return PropValue(Storage(std::in_place_index<4>, std::move(s))); }
  static PropValue vector(std::vector<float> v) { return PropValue(Storage(std::in_place_index<5>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Accessors: only valid for the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  const std::vector<float>& as_vector() const { return std::get<5>(v_); }
  std::vector<float>& as_vector() { return std::get<5>(v_); }

  // Structural equality: floats compare by value (NaN != NaN), as a user comparing values expects.
  friend bool operator==(const PropValue& a, const PropValue& b) { return a.v_ == b.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<float>>;
  explicit PropValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// Properties of one node or edge, ascending by key id (the order every format stores them in).
using PropMap = std::map<PropKeyId, PropValue>;
// One property in a flat run of them (the same order, ascending by key, where a run stands for a
// PropMap).
using PropEntry = std::pair<PropKeyId, PropValue>;

}  // namespace tovik
