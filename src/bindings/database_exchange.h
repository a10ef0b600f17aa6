// Database members that move a whole database to and from files: export_to_json,
// export_to_jsonl and import_from_json. Their errors carry no operation prefix.
#pragma once

#include "bindings/database_frame.h"

namespace tovik::py {

// Declares the members, in the order the class lists them, after the streaming and pagination
// members.
void declare_exchange_members(ClassBuilder<DatabaseRecord>& c);

}  // namespace tovik::py
