// The end of a session: the cleanup hooks run once per session while several
// callers may ask, the closing state of a session with calls in flight, and
// the bridge through which synchronous work runs inside the run-time.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {

// Runs the hooks of an ended session that have not completed yet. A second
// caller while a run is going gets in_progress with the last stored
// failures. Never fails.
CleanupOutcome run_session_cleanup(SessionRegistry& registry, std::string_view key);

// A live slot becomes closing; a closing slot merges the request. The caller
// holds the registry lock.
void mark_session_closing(SessionSlot& slot, std::uint8_t reason, std::uint8_t flag);

std::vector<CleanupFailure> clone_cleanup_failures(const std::vector<CleanupFailure>& failures);

// Runs synchronous work from inside the run-time. Asio worker threads have
// no cooperative budget to give up, so the closure simply runs on the
// calling thread before the bridge returns.
template <class F>
decltype(auto) run_blocking_in_runtime(F&& f) {
  return std::forward<F>(f)();
}

}  // namespace kiv::core
