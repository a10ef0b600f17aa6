// UTF-8 validation, for texts read from files (which must not pass on malformed text) and for
// paths turned into text.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

// True when `s` is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// `s` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tovik
