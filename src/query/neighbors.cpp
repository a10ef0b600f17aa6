#include "query/neighbors.h"

namespace tovik {

// Byte-exact: "IN", "Both" and " in" are not recognised and read as out.
TraversalDirection parse_traversal_direction(std::optional<std::string_view> text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "both") return TraversalDirection::Both;
  return TraversalDirection::Out;
}

}  // namespace tovik
