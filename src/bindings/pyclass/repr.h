// Representation helpers: the pieces the option classes' representations are written with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovik::py {

// Appends "None" or "Some(<value>)" the way option representations show an optional field.
void append_opt_bool(std::string& out, const std::optional<bool>& v);
void append_opt_int(std::string& out, const std::optional<int64_t>& v);
void append_opt_uint(std::string& out, const std::optional<uint64_t>& v);
void append_opt_quoted(std::string& out, const std::optional<std::string>& v);  // debug-quoted text
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace tovik::py
