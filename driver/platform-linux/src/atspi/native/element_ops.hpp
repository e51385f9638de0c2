// Operations on single cached elements that need no input device:
// revalidation, activation through the element's safe activation action, and
// reading back the value an element shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"

namespace kiv::platform::atspi {

// --- revalidation ------------------------------------------------------------
struct RevalidatedElement {
  AccessibleProxy accessible;
  std::string role;
};
// "cached element did not answer in time" (plain), or CachedElementGone
// "cached element unreachable: {}" / "cached element is gone: {}".
Result<RevalidatedElement> revalidate_cached_element(const AtspiConnection& c, const AtspiObjectRef& element);

// CachedElementGone "observed element has no D-Bus address".
Error no_dbus_address_error();

// --- action dispatch ---------------------------------------------------------
struct CachedActionOutcome {
  std::string action;  // the invoked action's name as published
  bool suspected_noop = false;
  bool not_acknowledged = false;
};

enum class DoActionOutcome { accepted, declined, not_acknowledged };

// Activates the element through its safe activation action, under an
// operation deadline of `limit`.
Result<CachedActionOutcome> perform_cached_action(const AtspiObjectRef& element, Clock::duration limit);
// The blocking entry: perform_cached_action with a 3 s limit.
Result<CachedActionOutcome> perform_action(const AtspiObjectRef& element);

// The element's action names in index order; unreadable names are empty.
std::vector<std::string> atspi_action_names(const InterfaceProxy& action);
// The first action whose name is an activation verb for an element of `role`.
std::optional<std::size_t> find_activate_action(const std::string& role, const std::vector<std::string>& actions);
// The part after the last ".", trimmed, keeping only ASCII letters and digits, lower-cased.
std::string normalize_action_name(const std::string& name);
// DoAction; an InputMayHaveLanded error "doAction failed: {}" on a D-Bus error.
Result<DoActionOutcome> atspi_do_action(const InterfaceProxy& action, std::int32_t index);

// "Action unavailable: {}" and "interface proxies unavailable: {}".
Error action_unavailable_error(const DbusError& e);
Error interface_proxies_unavailable_error(const DbusError& e);

// --- walk support ------------------------------------------------------------
bool is_decorative_role(const std::string& role_lower);
std::vector<AtspiObjectRef> owned_child_refs(const std::vector<AtspiObjectRef>& children);
// The application's toolkit name (org.a11y.atspi.Application.ToolkitName), none on any failure.
std::optional<std::string> application_toolkit_name(const AtspiConnection& c, const AtspiObjectRef& app);

// --- value read --------------------------------------------------------------
// The value, text or selected item name an element shows; no text when it has
// none of them or none can be read.
Result<std::optional<std::string>> read_value(const AtspiObjectRef& element);
// A double in the shortest form that reads back the same: 42.0, 0.25, 1e16, 1.5e-5, NaN, inf.
std::string format_value_number(double v);
// The character range read for an element's text: the first 4096 characters,
// the last 4096 for a terminal.
std::pair<std::int32_t, std::int32_t> text_window(const std::string& role, std::int32_t character_count);

}  // namespace kiv::platform::atspi
