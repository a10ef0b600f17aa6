// Built with TLS descriptors (-mtls-dialect=gnu2 on x86-64, the default elsewhere): see the header.
#include "util/runtime_tls.h"

#include <mutex>

namespace tovik {

void* settle_runtime_thread_storage() { return &std::__once_callable; }

}  // namespace tovik
