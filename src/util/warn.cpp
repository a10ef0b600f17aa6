#include "util/warn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovik {

void warn_line(std::string_view text) { WarningLine() << text; }

WarningLine::WarningLine() {
  flockfile(stderr);
  *this << "Warning: ";
}

WarningLine::~WarningLine() {
  *this << "\n";
  flush();
  std::fflush(stderr);
  funlockfile(stderr);
}

WarningLine& WarningLine::operator<<(std::string_view piece) {
  while (!piece.empty()) {
    if (used_ == sizeof buf_) flush();
    const size_t n = std::min(piece.size(), sizeof buf_ - used_);
    std::memcpy(buf_ + used_, piece.data(), n);
    used_ += n;
    piece.remove_prefix(n);
  }
  return *this;
}

WarningLine& WarningLine::operator<<(const DbError& error) {
  error.write_message([](void* line, std::string_view piece) { *static_cast<WarningLine*>(line) << piece; }, this);
  return *this;
}

void WarningLine::flush() {
  // The stream's lock is held from the line's start (flockfile), so the unlocked write keeps it.
  if (used_ > 0) fwrite_unlocked(buf_, 1, used_, stderr);
  used_ = 0;
}

}  // namespace tovik
