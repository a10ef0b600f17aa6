#include "util/warn.h"

#include <cstdio>

namespace tovik {

void warn_line(std::string_view text) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace tovik
