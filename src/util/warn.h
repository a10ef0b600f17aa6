// Warning lines on standard error: "Warning: " and the text, flushed at once so that it keeps its
// place among the process's other output.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace tovik {

void warn_line(std::string_view text);

// A warning line told in pieces (`WarningLine() << "Left " << path << " behind"`), written when it
// ends. It makes nothing on the heap, so a warning that comes after memory ran out (naming what a
// failed step left) is still written; and it holds the stream's lock from its start to its end, so
// no other thread's output comes between its pieces.
class WarningLine {
 public:
  WarningLine();
  ~WarningLine();
  WarningLine(const WarningLine&) = delete;
  WarningLine& operator=(const WarningLine&) = delete;

  WarningLine& operator<<(std::string_view piece);
  // The error's message (DbError::write_message).
  WarningLine& operator<<(const DbError& error);

 private:
  void flush();

  // Pieces gathered here go out together; a longer line goes out in several writes.
  char buf_[1024];
  size_t used_ = 0;
};

}  // namespace tovik
