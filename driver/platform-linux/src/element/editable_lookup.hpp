// Text into a process's application when only the process is known: into
// the element that holds its keyboard focus, when that element takes text
// edits. A field is never picked by its position or because it is the only
// one, and a password field is never written on this route: the agent did
// not name it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::element {

// Blocking. Errors: "no writable AT-SPI element found for pid {}", "no AT-SPI
// application for pid {}", the write's own errors (input_may_have_landed
// once the text was sent).
Result<Done> atspi_editable_lookup(std::uint32_t pid, const std::string& text);

// The node a pid-only write may go to: the first focused editable node that
// is not a password field; none otherwise.
const walk::SnapshotNode* choose_insert_target(const std::vector<walk::SnapshotNode>& nodes);

}  // namespace kiv::platform::element
