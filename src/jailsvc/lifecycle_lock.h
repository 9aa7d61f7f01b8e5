// The lifecycle lock: one process-wide, non-re-entrant mutex that every
// changing jail tool (create, start, stop, delete, update, import apply)
// takes first and holds for its whole run, so no two of them interleave
// their check-and-act. Read-only tools never take it. It is always the
// outermost lock: the store's, the host book's and the runtime's are taken
// inside it, and the audit trail is written after it is released.
#pragma once

#include <mutex>

namespace tarnwick::jailsvc {

std::mutex& LifecycleMutex();

}  // namespace tarnwick::jailsvc
