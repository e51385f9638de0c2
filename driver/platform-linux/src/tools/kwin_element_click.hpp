// Element presses on a live KWin window (a driver-issued KWin id, still
// registered, while KWin window capture is in effect). KWin binds pointer
// input to one window only through libei, which this build lacks, so an
// element there has no pointer fallback: the call ends in a refusal before
// any point is computed or any input is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions/background_refusal.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

// "foreground_unavailable: an element click on KWin window {} has no pointer
// fallback; click the element's pixel with x and y instead"
std::string kwin_element_click_refusal_text(std::uint64_t window);

// None when `window` is not a live KWin window. Otherwise the refusal:
// background delivery gets the no-focus-free-backend outcome; a foreground
// click gets the text above; a foreground right or double click gets the
// KWin route's own refusal from the guarded compositor run (the input
// binding it lacks). Blocking work runs on the pool.
Task<std::optional<ToolResult>> kwin_element_pointer_refusal(bool click_tool, std::string tool, std::uint32_t pid,
                                                             std::uint64_t window, actions::RequestedMode mode);

}  // namespace kiv::platform::tools
