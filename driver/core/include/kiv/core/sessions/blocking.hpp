// Blocking work of a tool call (clipboard access, image cropping) runs on
// the process's blocking pool, never on a run-time worker thread; the call
// resumes on its own executor when the work is done.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

// Runs `work` on the blocking pool. None when it completed; the failure
// text when it stopped with an exception. A call abandoned by its caller
// leaves the work to run to its end.
Task<std::optional<std::string>> run_on_blocking_pool(std::function<void()> work);

}  // namespace kiv::core
