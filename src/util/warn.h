// One warning line on standard error: "Warning: " and the text, flushed at once so that it keeps
// its place among the process's other output.
#pragma once

#include <initializer_list>
#include <string_view>

#include "util/error.h"

namespace tovik {

void warn_line(std::string_view text);
// The line of `pieces` written one after another, then the message of `error`, then `tail`: for a warning
// given where memory may have run out. Nothing is allocated for the pieces; should the error's
// text not be had, an error from a system error code is written from the system's words alone
// (as its message renders it when it names no path), any other as an error whose text could not
// be made.
void warn_line(std::initializer_list<std::string_view> pieces, const DbError& error, std::string_view tail) noexcept;

}  // namespace tovik
