/*
 * Converts property values between the engine's PropValue and the record form handed to Python,
 * and renders records as text. Both the conversion back and the short representation choose a slot
 * by the text in prop_type, whereas the debug text prints every slot whatever the type. The
 * functions share no state, and the ones that take a record only read it.
 */
#include "query/values.h"

#include <utility>

#include "util/debug_format.h"
#include "util/format_number.h"

namespace tovik {

PropValueRecord core_to_python_prop_value(PropValue value) {
  // Starts with every slot empty, so each case fills only the slot of its own kind.
  PropValueRecord r;
  switch (value.kind()) {
    case PropValue::Kind::Null:
      r.prop_type = "null";
      break;
    case PropValue::Kind::Bool:
      r.prop_type = "bool";
      r.bool_value = value.as_bool();
      break;
    case PropValue::Kind::Int:
      r.prop_type = "int";
      r.int_value = value.as_int();
      break;
    case PropValue::Kind::Float:
      r.prop_type = "float";
      r.float_value = value.as_float();
      break;
    case PropValue::Kind::String:
      r.prop_type = "string";
      // The parameter is this function's own object, so its string can be moved out; the
      // const_cast is needed because moving from a const reference would copy.
      r.string_value = std::move(const_cast<std::string&>(value.as_string()));
      break;
    case PropValue::Kind::Vector: {
      r.prop_type = "vector";
      const std::vector<float>& v = value.as_vector();
      // An empty vector still makes the slot present, with size 0, which the debug text tells
      // apart from an absent one.
      r.vector_value.emplace(v.begin(), v.end());
      break;
    }
  }
  return r;
}

PropValue python_to_core_prop_value(const PropValueRecord& record) {
  const std::string& t = record.prop_type;
  if (t == "bool") return PropValue::boolean(record.bool_value.value_or(false));
  if (t == "int") return PropValue::integer(record.int_value.value_or(0));
  if (t == "float") return PropValue::floating(record.float_value.value_or(0.0));
  if (t == "string") return PropValue::string(record.string_value.value_or(std::string()));
  if (t == "vector") {
    std::vector<float> out;
    if (record.vector_value) {
      out.reserve(record.vector_value->size());
      // The C++ double -> float conversion is IEEE round-to-nearest-even under the default
      // rounding mode: out-of-range values become infinities, NaN stays NaN.
      for (double d : *record.vector_value) out.push_back(static_cast<float>(d));
    }
    return PropValue::vector(std::move(out));
  }
  // Reached for "null" and for any unmatched text: "Int" with int_value 5 gives null, and the 5 is
  // dropped without an error.
  return PropValue::null();
}

std::string prop_value_repr(const PropValueRecord& r) {
  const std::string& t = r.prop_type;
  std::string out = "PropValue(";
  if (t == "null") {
    out += "null";
  } else if (t == "bool") {
    out += r.bool_value.value_or(false) ? "true" : "false";
  } else if (t == "int") {
    out += std::to_string(r.int_value.value_or(0));
  } else if (t == "float") {
    append_float_plain(out, r.float_value.value_or(0.0));
  } else if (t == "string") {
    out.push_back('"');
    if (r.string_value) out += *r.string_value;
    out.push_back('"');
  } else if (t == "vector") {
    // An absent vector and an empty one both print len=0.
    out += "vector, len=";
    out += std::to_string(r.vector_value ? r.vector_value->size() : 0);
  } else {
    out += "unknown";
  }
  out.push_back(')');
  return out;
}

std::string prop_value_debug(const PropValueRecord& r) {
  std::string out = "PropValue { prop_type: ";
  append_debug_quoted(out, r.prop_type);
  out += ", bool_value: ";
  // The callback appends to the same string, so the order of these calls is the order of the text.
  append_debug_optional(out, r.bool_value, [&](bool b) { out += b ? "true" : "false"; });
  out += ", int_value: ";
  append_debug_optional(out, r.int_value, [&](int64_t i) { out += std::to_string(i); });
  out += ", float_value: ";
  append_debug_optional(out, r.float_value, [&](double d) { append_float_debug(out, d); });
  out += ", string_value: ";
  append_debug_optional(out, r.string_value, [&](const std::string& s) { append_debug_quoted(out, s); });
  out += ", vector_value: ";
  append_debug_optional(out, r.vector_value, [&](const std::vector<double>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_float_debug(out, v[i]);
    }
    out.push_back(']');
  });
  out += " }";
  return out;
}

}  // namespace tovik
