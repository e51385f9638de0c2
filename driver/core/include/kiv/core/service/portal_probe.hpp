// Whether a desktop portal runs on the session bus: the one probe that the
// display capture's tests and the health report share.
#pragma once

#include <chrono>
#include <string>

#include "kiv/contract/expected.hpp"

namespace kiv::core {

// Whether some connection owns org.freedesktop.portal.Desktop, asked within
// `limit`. An error when the bus cannot be reached ("xdg-desktop-portal
// session bus unreachable: ..."), the bus's own interface cannot be asked,
// or no answer came in time ("xdg-desktop-portal availability probe timed
// out"). The D-Bus client's connect cannot be given a deadline, so the ask
// runs on a thread of its own; one still waiting at the limit is left
// behind, ends when its bus answers or closes, and its answer is dropped.
Expected<bool, std::string> portal_available(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace kiv::core
