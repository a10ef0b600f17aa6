#include "query/pagination.h"

#include <charconv>
#include <limits>

namespace tovik {

std::optional<uint64_t> parse_cursor_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Digits only: a second sign, a space or a letter anywhere makes the text no number.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // above 2^64 - 1
  return value;
}

std::optional<NodeId> parse_node_cursor(std::string_view text) {
  if (!text.starts_with(NODE_CURSOR_PREFIX)) return std::nullopt;
  return parse_cursor_number(text.substr(NODE_CURSOR_PREFIX.size()));
}

std::optional<EdgeTriple> parse_edge_cursor(std::string_view text) {
  if (!text.starts_with(EDGE_CURSOR_PREFIX)) return std::nullopt;
  text.remove_prefix(EDGE_CURSOR_PREFIX.size());
  std::optional<uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t colon = text.find(':');
    const bool last = i == 2;
    // Exactly three parts: the first two end at a colon, the third runs to the end.
    if (last != (colon == std::string_view::npos)) return std::nullopt;
    parts[i] = parse_cursor_number(text.substr(0, colon));
    if (!parts[i]) return std::nullopt;
    if (!last) text.remove_prefix(colon + 1);
  }
  if (*parts[1] > std::numeric_limits<ETypeId>::max()) return std::nullopt;
  return EdgeTriple{*parts[0], static_cast<ETypeId>(*parts[1]), *parts[2]};
}

std::string node_cursor(NodeId id) { return std::string(NODE_CURSOR_PREFIX) + std::to_string(id); }

std::string edge_cursor(const EdgeTriple& e) {
  return std::string(EDGE_CURSOR_PREFIX) + std::to_string(e.src) + ":" + std::to_string(e.etype) + ":" +
         std::to_string(e.dst);
}

}  // namespace tovik
