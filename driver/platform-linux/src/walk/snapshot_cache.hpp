// The latest element table of each (window, process), for element
// operations that are handed an element index rather than a token. It holds
// the same shared table that the snapshot store keeps for that read; both are
// written in one place (read_window_elements).
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/core/sessions/cached_element.hpp"

namespace kiv::platform::walk {

core::SharedElementTable snapshot_cache_lookup(std::uint32_t pid, std::uint64_t window_id);
// Replaces the entry, or removes it when `table` is null.
void snapshot_cache_store(std::uint32_t pid, std::uint64_t window_id, core::SharedElementTable table);

}  // namespace kiv::platform::walk
