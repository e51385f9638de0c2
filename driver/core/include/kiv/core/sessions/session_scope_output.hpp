// The capture-scope state of one driver session as the agent sees it: its
// public label, the scope it is bound to, the scope in effect (desktop only
// for desktop) and its desktop-capture flag, given twice (once under the
// older name). start_session opens its result with these members and the
// pipeline's scope refusals report them the same way.
#pragma once

#include <string>

#include "kiv/contract/cursor_records.hpp"

namespace kiv::core {

contract::StartSessionScopeState session_scope_output(std::string label, bool desktop_capture_authorized,
                                                      contract::CaptureScope scope);

}  // namespace kiv::core
