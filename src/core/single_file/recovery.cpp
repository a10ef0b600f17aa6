#include "core/single_file/recovery.h"

#include <algorithm>
#include <cstring>

#include "core/engine/apply.h"

namespace tovik {
namespace {

// Reads bytes of the WAL area page by page as the scan reaches them, keeping the last page read:
// memory follows the records actually present, not the size the header claims.
class AreaReader {
 public:
  AreaReader(Pager& pager, uint64_t area_offset, uint64_t page_size)
      : pager_(pager), area_offset_(area_offset), page_size_(page_size), page_(static_cast<size_t>(page_size)) {}

  Status read(uint64_t pos, size_t n, uint8_t* out) {
    size_t done = 0;
    while (done < n) {
      const uint64_t file_pos = area_offset_ + pos + done;
      const uint64_t page_no = file_pos / page_size_;
      if (page_no > UINT32_MAX) return db_err(DbError::invalid_wal("WAL area lies beyond the addressable pages"));
      if (page_no != cached_) {
        cached_ = UINT64_MAX;
        TOVIK_TRY(pager_.read_page_into(static_cast<uint32_t>(page_no), MutBytes(page_)));
        cached_ = page_no;
      }
      const size_t in = static_cast<size_t>(file_pos % page_size_);
      const size_t k = std::min<size_t>(static_cast<size_t>(page_size_) - in, n - done);
      std::memcpy(out + done, page_.data() + in, k);
      done += k;
    }
    return {};
  }

 private:
  Pager& pager_;
  uint64_t area_offset_;
  uint64_t page_size_;
  std::vector<uint8_t> page_;
  uint64_t cached_ = UINT64_MAX;
};

constexpr uint64_t kRecordAlign = 8;
constexpr uint32_t kWrapTag = 0xFFFFFFFF;

}  // namespace

DbResult<std::vector<WalRecord>> read_wal_records(Pager& pager, const DbHeader& header, uint64_t* stopped_at) {
  std::vector<WalRecord> records;
  const uint64_t head = header.wal_head;
  const uint64_t tail = header.wal_tail;
  if (stopped_at) *stopped_at = head;
  if (head == tail) return records;
  uint64_t area = 0;
  uint64_t area_offset = 0;
  if (!checked_mul(header.wal_page_count, header.page_size, area) ||
      !checked_mul(header.wal_start_page, header.page_size, area_offset)) {
    return records;
  }
  // Positions cannot be reduced modulo an empty area: such a header has no readable ring.
  if (area == 0 || tail >= area || head > area) return records;

  AreaReader reader(pager, area_offset, header.page_size);
  std::vector<uint8_t> buf;
  uint64_t p = tail;
  bool wrapped = false;
  // Every exit below that leaves the stream short of the head goes through here.
  auto stop = [&] {
    if (stopped_at && !wrapped && tail <= p && p < head) *stopped_at = p;
  };
  for (;;) {
    if (p >= area) p = 0;
    // Records end at the head: the stream never reads past it, nor, after the wrap, into the bytes
    // it started at.
    const uint64_t limit = wrapped ? std::min(head, tail) : (tail < head ? head : area);
    if (p + 8 > area) {
      if (wrapped || head == 0) return records;
      wrapped = true;
      p = 0;
      continue;
    }
    uint8_t word[8];
    TOVIK_TRY(reader.read(p, 8, word));
    const uint32_t len = load_u32_le(word);
    if (len == 0) {
      if (load_u32_le(word + 4) != kWrapTag || wrapped || head == 0) {
        stop();
        return records;
      }
      wrapped = true;
      p = 0;
      continue;
    }
    const uint64_t n = (static_cast<uint64_t>(len) + kRecordAlign - 1) & ~(kRecordAlign - 1);
    if (n > limit - p) {
      stop();
      return records;
    }
    buf.resize(static_cast<size_t>(n));
    TOVIK_TRY(reader.read(p, buf.size(), buf.data()));
    auto decoded = WalRecord::decode(Bytes(buf.data(), buf.size()), 0);
    if (!decoded) {
      stop();
      return records;
    }
    records.push_back(std::move(decoded->record));
    p += n;
    if (p == head) return records;
    // Running off the area's end continues at 0 like a wrap marker, and counts as the one wrap:
    // otherwise a ring full to its last byte, or one whose head misses every record boundary,
    // would be read round and round.
    if (p >= area) {
      p = 0;
      wrapped = true;
    }
  }
  return records;
}

void replay_transactions(const std::vector<CommittedTransaction>& transactions, ReplayTarget& t) {
  auto define = [&](NameDictionary& dict, const WalRecord& r, auto&& to_delta) {
    auto p = parse_define_payload(payload_bytes(r));
    if (!p) return;
    to_delta(p->id, p->name);
    dict.insert(p->id, p->name);
    dict.raise_counter_past(p->id);
  };
  for (const CommittedTransaction& tx : transactions) {
    for (const WalRecord& r : tx.records) {
      const Bytes payload = payload_bytes(r);
      switch (r.type()) {
        case WalRecordType::CreateNode: {
          auto p = parse_create_node_payload(payload);
          if (!p) break;
          std::optional<std::string_view> key;
          if (p->key) key = *p->key;
          apply_create_node(t.delta, t.snapshot, p->node, key);
          if (p->node + 1 > t.next_node_id) t.next_node_id = p->node + 1;
          break;
        }
        case WalRecordType::DeleteNode:
          if (auto p = parse_delete_node_payload(payload)) apply_delete_node(t.delta, t.snapshot, *p);
          break;
        case WalRecordType::AddEdge:
          if (auto p = parse_edge_payload(payload)) apply_add_edge(t.delta, t.snapshot, p->src, p->etype, p->dst);
          break;
        case WalRecordType::DeleteEdge:
          if (auto p = parse_edge_payload(payload)) apply_delete_edge(t.delta, t.snapshot, p->src, p->etype, p->dst);
          break;
        case WalRecordType::DefineLabel:
          define(t.labels, r, [&](uint32_t id, const std::string& n) { t.delta.define_label(id, n); });
          break;
        case WalRecordType::DefineEtype:
          define(t.etypes, r, [&](uint32_t id, const std::string& n) { t.delta.define_etype(id, n); });
          break;
        case WalRecordType::DefinePropkey:
          define(t.propkeys, r, [&](uint32_t id, const std::string& n) { t.delta.define_propkey(id, n); });
          break;
        case WalRecordType::AddNodeLabel:
          if (auto p = parse_node_label_payload(payload)) t.delta.add_node_label(p->node, p->label);
          break;
        case WalRecordType::RemoveNodeLabel:
          if (auto p = parse_node_label_payload(payload)) t.delta.remove_node_label(p->node, p->label);
          break;
        case WalRecordType::SetNodeProp:
          if (auto p = parse_set_node_prop_payload(payload)) t.delta.set_node_prop(p->node, p->key, std::move(p->value));
          break;
        case WalRecordType::DelNodeProp:
          if (auto p = parse_node_prop_key_payload(payload)) t.delta.delete_node_prop(p->node, p->key);
          break;
        case WalRecordType::SetEdgeProp:
          if (auto p = parse_set_edge_prop_payload(payload)) {
            t.delta.set_edge_prop(p->src, p->etype, p->dst, p->key, std::move(p->value));
          }
          break;
        case WalRecordType::DelEdgeProp:
          if (auto p = parse_del_edge_prop_payload(payload)) t.delta.delete_edge_prop(p->src, p->etype, p->dst, p->key);
          break;
        case WalRecordType::SetNodeVector:
          if (auto p = parse_vector_payload(payload)) t.delta.set_pending_vector(p->node, p->key, std::move(p->values));
          break;
        case WalRecordType::DelNodeVector:
          if (auto p = parse_node_prop_key_payload(payload)) t.delta.set_pending_vector(p->node, p->key, std::nullopt);
          break;
        default:
          break;  // control records never reach here; reserved codes carry nothing to replay
      }
    }
  }
}

}  // namespace tovik
