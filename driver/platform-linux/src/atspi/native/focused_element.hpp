// Which element of a process holds the keyboard focus, from the focus
// events its application broadcast (the focus tracker's log), confirmed by
// one state read: a log entry whose element lost the focus since is stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

struct FocusedElement {
  AccessibleProxy accessible;
  std::string bus_name;
  std::string path;
};

// Under the caller's operation deadline; none on every failure.
std::optional<FocusedElement> focused_accessible_from_log(const AtspiConnection& c, std::uint32_t pid);

// The application's last active descendant, as logged (the null path when
// it named none); none when it reported none.
std::optional<std::string> logged_active_descendant(const std::string& app_bus_name);

// Focus reports the tools take as hints; they never fail.
// The focus holder's (role, name) after a press, within 400 ms; a table's
// current cell (active descendant, else first selected child) in its place.
std::optional<std::pair<std::string, std::string>> focus_after_press(std::uint32_t pid);

// Whether the focused element takes text edits: 0 no, 1 yes, 2 undecided.
// From the focus log, else from a walk of the process, within 1.5 s.
std::uint8_t focused_element_editable(std::uint32_t pid);

}  // namespace kiv::platform::atspi
