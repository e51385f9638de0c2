// The order in which an application's listed windows are tried: on-screen
// windows first, the front-most (higher z_index) first, then listing order.
#pragma once

#include <cstddef>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::core {

// Whether entry a (listed at position pa) comes before entry b.
bool window_entry_before(const Json& a, std::size_t pa, const Json& b, std::size_t pb);
// Reorders the entries in place (a stable sort).
void order_window_entries(std::vector<Json>& entries);

}  // namespace kiv::core
