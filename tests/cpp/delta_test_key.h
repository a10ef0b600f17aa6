// The pass key of a DeltaState's content mutators, for the delta's own tests and benchmarks: every
// other change to a delta takes the road replay takes, apply_change (engine/common/apply.h).
#pragma once

#include "engine/common/delta.h"

namespace tovik {

struct DeltaTestAccess {
  static DeltaState::Key key() { return {}; }
};

namespace testing {
inline const DeltaState::Key kDeltaKey = DeltaTestAccess::key();
}  // namespace testing

}  // namespace tovik
