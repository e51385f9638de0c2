// The direct children of an accessible known only by its reference.
#pragma once

#include <vector>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

// The children in the application's order (possibly none; an embedding
// container that lists none but counts a few is read by index), timed out, or
// an error (its DbusError message is one of "Accessible proxy unavailable: {}"
// and "Accessible.GetChildren failed: {}").
Outcome<std::vector<AtspiObjectRef>> read_children(const AtspiConnection& c, const AtspiObjectRef& parent);

}  // namespace kiv::platform::atspi
