#pragma once

#include <functional>

#include "support/result.h"

namespace quellix::platform {

// Calls `handler` once, on a thread of its own, when the process is asked to end from outside
// (Ctrl+C or a termination request). The handler runs outside signal context, so it may do anything. A
// second request ends the process as if no handler were there.
Result<void> on_termination_request(std::function<void()> handler);

}  // namespace quellix::platform
