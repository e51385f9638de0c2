// The AT-SPI application of one operating-system process.
//
// The registry lists the applications; the bus daemon says which process owns
// each one's connection. The application owned by the process wins; several
// owned applications are told apart by whether they have children, and more
// than one with children is refused rather than guessed. With no owned
// application, an application whose owner has the same process name is taken
// when it is the only one. Every exchange shares the caller's operation deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

struct FoundApplication {
  AccessibleProxy app;
  // The top-level children read during the lookup; none when GetChildren failed.
  std::optional<std::vector<AtspiObjectRef>> children;
};
struct AppNotFound {};

using AppLookup = std::variant<FoundApplication, AppNotFound, Error>;

AppLookup find_application_for_pid(const AtspiConnection& c, std::uint32_t pid);

}  // namespace kiv::platform::atspi
