// Scrolling an element's content through AT-SPI, without pointer or keyboard
// input: its own directional scroll actions, one per step, or else its Value
// moved by the steps at once. Page-wise scrolls of several steps wait for the
// content to move and settle (watched on descendant "probes") before the next
// step. Once input was sent, a failure is reported as progress, never as a
// plain error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/membership.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::atspi {

struct AtspiScrollOutcome {
  bool completed = false;
  std::uint32_t acknowledged = 0;
  std::optional<std::string> failure;
};

Result<AtspiScrollOutcome> scroll_element(std::int32_t pid, const ElementIdentity& element, const std::string& direction,
                                          std::uint64_t amount, bool page_wise);

Error element_not_found_error(const ElementIdentity& element, std::size_t walked);
Error value_interface_unavailable_error(const DbusError& e);

// The preferred and the alternative action name of a direction.
std::pair<const char*, const char*> scroll_action_names(const std::string& direction);
// Letters and digits only, lower-cased ("Scroll Up" -> "scrollup").
std::string compact_action_name(const std::string& name);
// The value a value scroll writes: current + step * steps, within [min, max].
double scrolled_value(double current, double minimum, double maximum, double step, const std::string& direction,
                      std::uint64_t amount);

// --- movement observation ----------------------------------------------------
using Position = std::pair<std::int64_t, std::int64_t>;
using Positions = std::vector<Position>;

struct ScrollProbeSet {
  InterfaceProxy target;
  std::vector<InterfaceProxy> probes;
  CoordType coord = CoordType::window;
  Positions baseline;
};

std::vector<std::size_t> scroll_probe_candidates(const std::vector<walk::SnapshotNode>& nodes, std::size_t target);
Result<ScrollProbeSet> select_scroll_probes(const InterfaceProxies& target, const std::vector<walk::SnapshotNode>& nodes,
                                            std::size_t target_index);
Result<Positions> observe_scroll_geometry(const InterfaceProxy& target, const std::vector<InterfaceProxy>& probes,
                                          CoordType coord);
Result<Positions> wait_for_scroll_settle(const ScrollProbeSet& set, const std::string& direction,
                                         const Positions& baseline, Clock::time_point step_deadline);
// True when some probe moved the way content moves for `direction`.
bool probes_moved(const Positions& baseline, const Positions& now, const std::string& direction);
std::string positions_text(const Positions& p);

}  // namespace kiv::platform::atspi
