// One warning line on standard error: "Warning: " and the text, flushed at once so that it keeps
// its place among the process's other output.
#pragma once

#include <string_view>

namespace tovik {

void warn_line(std::string_view text);

}  // namespace tovik
