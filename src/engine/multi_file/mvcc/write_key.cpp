/*
 * Turns write keys into their text form and back, and merges and deduplicates a transaction's list
 * of keys. Parsing accepts just the spelling that formatting produces, so one item cannot be named
 * by two different texts. The write set lets repeats build up and removes them in passes, whose
 * threshold is reset after each one.
 */
#include "engine/multi_file/mvcc/write_key.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tovik {
namespace {

// One field in canonical unsigned decimal: digits only, no sign, no leading zero but in "0",
// within `max`. Advances `text` past the field and a following ':' when `more` fields follow.
bool take_field(std::string_view& text, uint64_t max, bool more, uint64_t& out) {
  // The last field takes all the remaining text, so a surplus ":" ends up among the digits and is
  // refused below.
  const size_t end = more ? text.find(':') : text.size();
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view digits = text.substr(0, end);
  if (digits.size() > 1 && digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports values past 64 bits, and the max test catches narrower fields: 4294967296
  // is refused where a 32-bit id is expected.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || v > max) return false;
  out = v;
  text.remove_prefix(more ? end + 1 : end);
  return true;
}

}  // namespace

std::string write_key_text(const WriteKey& key) {
  std::string out;
  switch (key.kind) {
    case WriteKeyKind::Node:
      out = "node:" + std::to_string(key.node);
      break;
    case WriteKeyKind::Edge:
      out = "edge:" + std::to_string(key.node) + ":" + std::to_string(key.etype) + ":" + std::to_string(key.dst);
      break;
    case WriteKeyKind::NodeProp:
      out = "nodeprop:" + std::to_string(key.node) + ":" + std::to_string(key.prop);
      break;
    case WriteKeyKind::EdgeProp:
      out = "edgeprop:" + std::to_string(key.node) + ":" + std::to_string(key.etype) + ":" + std::to_string(key.dst) +
            ":" + std::to_string(key.prop);
      break;
    // Gives an empty string, as the key carries only an index and not the text.
    case WriteKeyKind::Text:
      break;
  }
  return out;
}

std::optional<WriteKey> parse_write_key(std::string_view text) {
  constexpr uint64_t kId = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  text.remove_prefix(colon + 1);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  // "edge:5:2:9" reads as source 5, type 2 and destination 9. Each kind reads its fields in the
  // order write_key_text writes them.
  if (kind == "node") {
    if (!take_field(text, kId, false, a)) return std::nullopt;
    return WriteKey::for_node(a);
  }
  if (kind == "nodeprop") {
    if (!take_field(text, kId, true, a) || !take_field(text, kU32, false, b)) return std::nullopt;
    return WriteKey::for_node_prop(a, static_cast<PropKeyId>(b));
  }
  if (kind == "edge") {
    if (!take_field(text, kId, true, a) || !take_field(text, kU32, true, b) || !take_field(text, kId, false, c)) {
      return std::nullopt;
    }
    return WriteKey::for_edge(a, static_cast<ETypeId>(b), c);
  }
  if (kind == "edgeprop") {
    if (!take_field(text, kId, true, a) || !take_field(text, kU32, true, b) || !take_field(text, kId, true, c) ||
        !take_field(text, kU32, false, d)) {
      return std::nullopt;
    }
    return WriteKey::for_edge_prop(a, static_cast<ETypeId>(b), c, static_cast<PropKeyId>(d));
  }
  return std::nullopt;
}

void WriteSet::append(WriteSet&& other) {
  // An empty set takes over the other's list and its compact_at_ together, without copying keys.
  if (keys_.empty()) {
    *this = std::move(other);
    return;
  }
  keys_.insert(keys_.end(), other.keys_.begin(), other.keys_.end());
  other.keys_.clear();
  if (keys_.size() >= compact_at_) compact();
}

void WriteSet::compact() {
  struct Present {};
  DenseHashMap<WriteKey, Present, WriteKeyHash> seen;
  seen.reserve(keys_.size());
  size_t kept = 0;
  for (const WriteKey& k : keys_) {
    // Only a key's first occurrence is kept, so A, B, A, C, B becomes A, B, C. The write position
    // never passes the read position, so no unread key is overwritten.
    if (seen.try_emplace(k).second) keys_[kept++] = k;
  }
  keys_.resize(kept);
  keys_.shrink_to_fit();
  // Doubling spaces the passes out: 600000 kept keys set the next one at 1200000. Were it left at
  // the old size, a list of distinct keys would be compacted again at each insert.
  compact_at_ = std::max(kCompactMin, 2 * kept);
}

}  // namespace tovik
