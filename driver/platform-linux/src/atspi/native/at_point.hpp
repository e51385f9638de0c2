// The accessible under a point of a window, as the application reports it:
// the chain of GetAccessibleAtPoint answers from a top-level frame down to
// the deepest element, with a double-check of later siblings for toolkits
// that answer with the first child holding the point although later ones
// are drawn over it. Points are in the frame's window coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

struct ChainNode {
  std::string bus_name;
  std::string path;
  AccessibleProxy accessible;
};

inline constexpr std::size_t kMaxChainLevels = 64;

// Never fails: the chain built so far is the answer (frame first).
std::vector<ChainNode> accessible_chain_at_point(const AtspiConnection& c, const AtspiObjectRef& frame, std::int32_t x,
                                                 std::int32_t y, bool sibling_check);

// GTK 3 or older, or GAIL: the toolkits whose point answers need the check.
bool is_legacy_gtk_toolkit(const AtspiConnection& c, const std::string& app_bus_name);
bool legacy_gtk_answer(const std::string& toolkit, const std::string& version);

// The screen origin a VCL application reports for its frame, when plausible.
std::optional<std::pair<std::int32_t, std::int32_t>> vcl_frame_origin(const AtspiConnection& c,
                                                                      const std::string& app_bus_name,
                                                                      const AtspiObjectRef& frame);

}  // namespace kiv::platform::atspi
