// Identifier types and the property value shared by every subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// Node ids are handed out in sequence from 1 and reach callers as signed 64-bit ints: no node is
// ever created with an id at or above this. (A caller may still name such an id, as a negative
// int, where a missing node is accepted: an edge to it, its deletion.)
inline constexpr NodeId kNodeIdLimit = NodeId{1} << 63;

// A property value: one of six kinds. The kind numbers are the tags of the WAL and snapshot
// encodings and must not change.
class PropValue {
 public:
  enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4, Vector = 5 };

  PropValue() = default;
  // A copy that runs out of memory must throw and leave nothing behind. The standard library this
  // builds with (GCC 12's) takes a variant of these alternatives for one that is never without a
  // value, and when copying the text or the array throws, destroys the half-made copy as though it
  // held one: undefined behaviour, a crash in practice. So a copy is made as a new alternative of
  // its own, which either is made whole or was never made, and then moved in.
  PropValue(const PropValue& other) : v_(copy_of(other.v_)) {}
  PropValue(PropValue&&) noexcept = default;
  PropValue& operator=(const PropValue& other) {
    if (this != &other) v_ = copy_of(other.v_);
    return *this;
  }
  PropValue& operator=(PropValue&&) noexcept = default;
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
  friend class PropChange;
  // Never a value: the state a PropChange is in when it records a removal. Only PropChange makes
  // it and it never hands such a value out.
  struct Removed {
    friend bool operator==(Removed, Removed) { return true; }
  };
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<float>, Removed>;
  explicit PropValue(Storage v) : v_(std::move(v)) {}
  static Storage copy_of(const Storage& v) {
    switch (v.index()) {
      case 4: return Storage(std::in_place_index<4>, std::get<4>(v));
      case 5: return Storage(std::in_place_index<5>, std::get<5>(v));
      default: return v;  // the other alternatives copy without allocating
    }
  }
  bool is_removed_mark() const { return v_.index() == 6; }
  Storage v_;
};

// A change to one property: the new value, or (empty) its removal. Reads like
// std::optional<PropValue>, but the removal is a state of the value's own tag instead of a flag
// beside it: a change is as large as a value, where the optional's flag and its padding would add 8
// bytes to every one the change set holds (most nodes and edges hold one or two).
class PropChange {
 public:
  PropChange() : v_(PropValue::Storage(std::in_place_index<6>)) {}
  PropChange(std::nullopt_t) : PropChange() {}            // NOLINT: stands in for std::optional
  PropChange(PropValue v) : v_(std::move(v)) {}           // NOLINT: likewise
  PropChange(std::optional<PropValue> v) : PropChange() {  // NOLINT: likewise
    if (v) v_ = std::move(*v);
  }
  PropChange& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  bool has_value() const { return !v_.is_removed_mark(); }
  explicit operator bool() const { return has_value(); }
  // Only valid when has_value().
  const PropValue& operator*() const { return v_; }
  PropValue& operator*() { return v_; }
  const PropValue* operator->() const { return &v_; }
  void reset() { v_.v_.emplace<6>(); }
  // A copy as the optional it stands for.
  operator std::optional<PropValue>() const& {  // NOLINT: converts like the optional it replaces
    return has_value() ? std::optional<PropValue>(v_) : std::nullopt;
  }
  operator std::optional<PropValue>() && {  // NOLINT: likewise
    return has_value() ? std::optional<PropValue>(std::move(v_)) : std::nullopt;
  }

  friend bool operator==(const PropChange& a, const PropChange& b) { return a.v_ == b.v_; }
  friend bool operator==(const PropChange& a, std::nullopt_t) { return !a.has_value(); }

 private:
  PropValue v_;
};

// Properties of one node or edge, ascending by key id (the order every format stores them in).
using PropMap = std::map<PropKeyId, PropValue>;
// One property in a flat run of them (the same order, ascending by key, where a run stands for a
// PropMap).
using PropEntry = std::pair<PropKeyId, PropValue>;

}  // namespace tovik
