/*
 * Appends optional values to a representation being built. Each function passes
 * append_debug_optional a callback that writes just the contained value, so the handling of absent
 * values stays in that one helper.
 */
#include "bindings/pyclass/repr.h"

#include <optional>
#include <string>

#include "util/debug_format.h"

namespace tovik::py {

// A present false is written with the lower-case `false`, not Python's `False`.
void append_opt_bool(std::string& out, const std::optional<bool>& v) {
  append_debug_optional(out, v, [&](bool b) { out += bool_text(b); });
}

void append_opt_int(std::string& out, const std::optional<int64_t>& v) {
  append_debug_optional(out, v, [&](int64_t n) { out += std::to_string(n); });
}

void append_opt_uint(std::string& out, const std::optional<uint64_t>& v) {
  append_debug_optional(out, v, [&](uint64_t n) { out += std::to_string(n); });
}

void append_opt_quoted(std::string& out, const std::optional<std::string>& v) {
  append_debug_optional(out, v, [&](const std::string& s) { append_debug_quoted(out, s); });
}

}  // namespace tovik::py
