/*
 * Writes warnings to stderr in two forms: one formats a finished text in a single call, the other
 * streams its pieces under the stream's lock and falls back to system words or a fixed text when
 * memory for the error's message runs out.
 */
#include "util/warn.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace tovik {

void warn_line(std::string_view text) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void warn_line(std::initializer_list<std::string_view> pieces, const DbError& error, std::string_view tail) noexcept {
  // The lock held around these writes keeps other threads' output from landing inside the line.
  auto put = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  ::flockfile(stderr);
  put("Warning: ");
  for (std::string_view piece : pieces) put(piece);
  try {
    // The message is built before `put` runs, so a throw leaves none of it on the line.
    put(error.message());
  } catch (const std::bad_alloc&) {
    if (error.is(DbError::Kind::Io) && error.os_error() >= 0) {
      char words[256];
      char number[16];
      const char* end = std::to_chars(number, number + sizeof number, error.os_error()).ptr;
      put("IO error: ");
      // GNU strerror_r may return a static string instead of filling `words`.
      put(::strerror_r(error.os_error(), words, sizeof words));
      put(" (os error ");
      put(std::string_view(number, static_cast<size_t>(end - number)));
      put(")");
    } else {
      put("an error whose text could not be made (out of memory)");
    }
  }
  put(tail);
  put("\n");
  ::funlockfile(stderr);
  std::fflush(stderr);
}

}  // namespace tovik
