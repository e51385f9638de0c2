// Per-session facts about screen capture that outlive one call:
//   - the desktop capture scale: how much the session's last desktop
//     screenshot was scaled down, so that desktop coordinates read off it are
//     rewritten into screen pixels before a tool runs;
//   - the wind-up of a runtime namespace's sessions.
// The capture scope bindings themselves are session_capture_scope.hpp's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/runtime_services.hpp"

namespace kiv::core {

class SessionRegistry;

struct DesktopScale {
  double scale_x = 1;
  double scale_y = 1;
};

// The process-wide table, keyed by a call's `_session_id`. An entry exists
// only while at least one ratio differs from 1.
class DesktopCaptureScaleTable : public DesktopCaptureScale {
 public:
  // After a get_desktop_state call that did not fail: records the ratios of
  // its screenshot, or removes the entry when they are 1 or unusable.
  void record_desktop_capture_scale(const Json& args, const Json* structured) override;
  void forget_desktop_capture_scale(std::string_view session_id) override;
  // Before any tool runs: rewrites x, from_x, to_x (scale_x) and y, from_y,
  // to_y (scale_y) of a desktop-scoped call without a capture_id.
  void scale_desktop_capture_coordinates(Json& args) override;

  std::optional<DesktopScale> scale_of(std::string_view session_id);

 private:
  std::mutex mu_;
  std::map<std::string, DesktopScale, std::less<>> scales_;
};

std::shared_ptr<DesktopCaptureScaleTable> process_desktop_capture_scale();

// Removes every trace of a runtime namespace's sessions: its ended registry
// records and departed-transport times, then its capture scope bindings.
void purge_namespace_sessions(SessionRegistry& registry, std::string_view prefix);

}  // namespace kiv::core
