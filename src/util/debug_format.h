// The debug string form used by representations and error key lists: the text in double quotes,
// with quotes, backslashes and non-printable characters escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// Appends `s` (UTF-8) in quotes: \" \\ \t \r \n \0, other non-printable code points as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);
// ["a", "b"]: each element quoted as above, separated by ", ".
std::string debug_string_list(const std::vector<std::string>& items);

// Appends "None", or "Some(" + what `append_value(*v)` appends + ")".
template <class T, class F>
void append_debug_optional(std::string& out, const std::optional<T>& v, F&& append_value) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(*v);
  out.push_back(')');
}

}  // namespace tovik
