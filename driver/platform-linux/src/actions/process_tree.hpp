// Recognising applications from their process tree in /proc: WebKitGTK
// (web content in WebKitWebProcess/WebKitNetworkProcess children) and
// Chromium or Electron (children with a --type= role switch). Read afresh on
// every call; an unreadable entry counts as absent. Blocking file reads.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

using ProcessChildren = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// Parent pid -> children in /proc listing order; fails only when /proc
// itself cannot be listed.
Result<ProcessChildren> read_process_children();

// The descendants of `root` (not `root` itself), breadth first.
std::vector<std::uint32_t> process_descendants(const ProcessChildren& children, std::uint32_t root);

bool has_webkit_helper_process(std::uint32_t pid);
bool is_chromium_child_process(std::uint32_t pid);
bool is_chromium_family_app(std::uint32_t pid);

}  // namespace kiv::platform::actions
