// A stand-in for Hyprland's toplevel export (Hyprland cannot run here): a
// libwayland-server display with wl_shm and the export manager, served from
// a thread of this test process, which fills each copied buffer as told.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::test {

struct HyprlandExportConfig {
  bool manager = true;
  std::optional<std::uint32_t> format = 1;  // none: no wl_shm buffer event
  std::uint32_t width = 4, height = 2, stride = 16;
  bool y_invert = false;
  bool fail_copy = false;     // "failed" instead of "ready"
  bool fail_params = false;   // "failed" before buffer_done
  bool never_finish = false;  // the copy never ends
  // Pixel (x, y) is written in memory as bytes {x, y, 100 + handle % 100, 77}.
};

class HyprlandExportStandIn {
 public:
  HyprlandExportStandIn(const std::string& socket_path, HyprlandExportConfig config);
  ~HyprlandExportStandIn();
  HyprlandExportStandIn(const HyprlandExportStandIn&) = delete;
  HyprlandExportStandIn& operator=(const HyprlandExportStandIn&) = delete;
  // "capture overlay=0 handle=42", "copy ignore_damage=1", ...
  std::vector<std::string> log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::test
