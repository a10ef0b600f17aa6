#include "bindings/pyclass/repr.h"

#include <optional>
#include <string>

#include "util/debug_format.h"

namespace tovik::py {

void append_opt_bool(std::string& out, const std::optional<bool>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += *v ? "Some(true)" : "Some(false)";
}

void append_opt_int(std::string& out, const std::optional<int64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*v);
  out += ")";
}

void append_opt_uint(std::string& out, const std::optional<uint64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*v);
  out += ")";
}

void append_opt_quoted(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *v);
  out += ")";
}

}  // namespace tovik::py
