// The call bodies of the browser tools, registered by browser_tools.cpp.
#pragma once

#include "kiv/core/browser/browser_tools.hpp"

namespace kiv::core::browser_tool_bodies {

Task<BrowserOutcome> get_browser_state(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> pointer(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> navigate(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> motion_policy(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> type(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> select(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> dialog(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> set_input_files(BrowserEngine& engine, const Json& args);
Task<BrowserOutcome> download(BrowserEngine& engine, const Json& args);

// The tab's gate, held for a whole operation on it.
Task<HeldGate> lock_tab(BrowserEngine& engine, const BrowserBinding& binding, const BoundTab& tab);

}  // namespace kiv::core::browser_tool_bodies
