#include "query/traversal.h"

namespace tovik {

// Byte-exact like the traversal's direction, but here an unrecognised text walks both lists.
TraversalDirection parse_step_direction(std::string_view text) {
  if (text == "in") return TraversalDirection::In;
  if (text == "out") return TraversalDirection::Out;
  return TraversalDirection::Both;
}

}  // namespace tovik
