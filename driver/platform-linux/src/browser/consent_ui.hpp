// Recognising the browser's native "Allow remote debugging?" alert and its
// buttons in a walked accessibility tree, by structure and focus only (never
// by the buttons' labels, which are translated and which a page could
// imitate inside its own document).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/browser/refusal.hpp"

namespace kiv::platform::browser {

enum class Focus : std::uint8_t { no, yes, unknown };

struct ConsentNode {
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> parent_id;
  std::string role;
  std::vector<std::string> actions;
  std::optional<std::string> name, description, text;
  // The accessible's object path: a walk can meet one element twice.
  std::string object_path;
  bool excluded = false;
  bool usable = true;
  Focus focus = Focus::unknown;
  std::uint64_t weight = 0;
};

struct ConsentBounds {
  std::uint64_t id = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct ConsentButtons {
  std::uint64_t approve = 0;
  std::uint64_t cancel = 0;
};

bool role_in(const std::string& role, std::initializer_list<const char*> list);

// The alert's node id, none, or the refusal for several alerts. Nodes that
// are the same accessible (one object path) count once.
core::BrowserResult<std::optional<std::uint64_t>> find_native_consent_alert(const std::vector<ConsentNode>& nodes);

core::BrowserResult<std::optional<ConsentButtons>> find_native_consent_buttons(const std::vector<ConsentNode>& nodes,
                                                                              const std::vector<ConsentBounds>& bounds);

}  // namespace kiv::platform::browser
