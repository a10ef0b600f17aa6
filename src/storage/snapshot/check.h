// The structural check of one parsed snapshot: CSR offsets, edge endpoints, the NodeId/PhysId maps
// in both directions, out-edge order, the pairing of out-edges with in-edges, the key index order
// and the string offsets. It only reads, never fails, and reports each finding as a line of text.
#pragma once

#include <string>
#include <vector>

#include "storage/snapshot/reader.h"

namespace tovik {

struct CheckResult {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The result is the record `Database.check()` returns (CheckResult above): `valid` exactly when
// `errors` is empty; errors in the order found; warnings for tolerated irregularities (duplicate
// out-edges).
//
// Sections are fetched through the snapshot's section access, so a compressed snapshot is checked
// after decompression and gives the same result as the uncompressed one; a section that is absent
// or cannot be decoded counts as missing.
CheckResult check_snapshot(const SnapshotData& snapshot);

}  // namespace tovik
