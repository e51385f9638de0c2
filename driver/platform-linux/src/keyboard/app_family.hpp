// Which application family a target process belongs to, read once per call:
// Chromium or Electron (children with a --type= role switch) and WebKitGTK
// (WebKitWebProcess/WebKitNetworkProcess helpers). The descendants come from
// the kernel's per-thread children lists, so the answer costs a few reads
// instead of a scan of every process; without those lists the whole /proc
// scan is the fallback. Blocking file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::platform::keyboard {

struct AppFamily {
  bool chromium = false;
  bool webkit = false;
};

// The descendants of `root` (not itself), breadth first; none when the
// children lists cannot be read.
std::optional<std::vector<std::uint32_t>> descendants_from_children_lists(std::uint32_t root);

AppFamily read_app_family(std::uint32_t pid);

}  // namespace kiv::platform::keyboard
