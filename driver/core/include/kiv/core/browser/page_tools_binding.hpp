// How a browser tool names the exact tab it acts on, and proves it again
// just before it runs: the identity an approval covers holds the tab, its
// browser process, the generations of the binding and the tab, the origin
// the tab shows now and what kind of action is asked for, so an approval
// given for one tab, page or action can never be spent on another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/core/browser/refusal.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

class BrowserEngine;

struct BrowserToolError {
  std::string message;
  std::optional<BrowserRefusalCode> code;  // none for argument errors
};

// "page_observation", "navigation", "page_dialog_resolution" or "page_input".
std::string_view browser_action_class(std::string_view tool);

// The origin a tab shows, from its top-level URL: "about:blank" for the
// blank page, the origin's ASCII form, or for an opaque origin (data:,
// file:) the scheme, ":sha256:" and the digest of the whole URL.
std::variant<std::string, BrowserToolError> live_origin_of_url(const std::string& url);

// A navigation's destination origin ("about:" for any about: URL); the
// error "the destination URL is invalid" when it does not parse.
std::variant<std::string, BrowserToolError> parse_destination_url(const std::string& url);

// The identity record of the call's tab (keys in a fixed order).
Task<std::variant<Json, BrowserToolError>> resolve_browser_tab_binding(BrowserEngine& engine, Json args,
                                                                       std::string tool);

// Whether the call targets a browser this session prepared that is still
// the same process.
Task<bool> find_tool_browser_binding(BrowserEngine& engine, Json args);

}  // namespace kiv::core
