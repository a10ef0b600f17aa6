// Database members that hand out every node or edge: the four streaming methods (the whole
// listing at once, cut into batches) and the two page methods (one page per call, with a cursor
// for the next). Their logic is the engine-neutral code of src/query.
#pragma once

#include "bindings/database_frame.h"

namespace tovik::py {

// Declares the members, in the order the class lists them, after the cache members.
void declare_streaming_members(ClassBuilder<DatabaseRecord>& c);

}  // namespace tovik::py
