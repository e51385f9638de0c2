// Accessibility advertising: setting IsEnabled (and ScreenReaderEnabled) of
// org.a11y.Status on the session bus, which tells applications to expose
// their accessibility trees.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kiv/platform/error.hpp"

namespace kiv::platform::a11y {

enum class A11yAdvertiseMode { all, is_enabled_only, none };

// From the desktop name: none on Cinnamon, IsEnabled only on GNOME and
// COSMIC, both elsewhere.
A11yAdvertiseMode default_advertise_mode(const std::optional<std::string>& desktop);

// The mode from the environment (`getenv` reads one variable).
A11yAdvertiseMode advertise_mode_from(const std::function<std::optional<std::string>(const char*)>& getenv);

// Advertising on a session-bus connection of its own.
Result<Done> advertise_accessibility_on_bus(A11yAdvertiseMode mode);
// The thread body: the same, on a thread that owns nothing else.
Result<Done> advertise_accessibility(A11yAdvertiseMode mode);

}  // namespace kiv::platform::a11y
