#include "pointer/capture_admission.hpp"

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "atspi/native/session_facts.hpp"
#include "capture/window_capture.hpp"
#include "session/wayland_session.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {
namespace {

CaptureAdmissionError refused(std::string message) { return {"capture_action_refused", std::move(message)}; }

CaptureAdmissionError from_action_error(const core::CaptureActionError& e) {
  using K = core::CaptureActionError::Kind;
  switch (e.kind) {
    case K::Lookup:
      switch (e.lookup) {
        case core::CaptureLookupError::Unknown: return {"capture_not_found", "capture id is unknown"};
        case core::CaptureLookupError::Expired: return {"capture_expired", "capture has expired"};
        case core::CaptureLookupError::GenerationMismatch:
          return {"capture_generation_mismatch", "capture belongs to another runtime or session generation"};
        case core::CaptureLookupError::TargetMismatch:
          return {"capture_target_mismatch", "capture belongs to another target"};
      }
      break;
    case K::InvalidScreenshotPoint:
      return {"capture_coordinate_invalid", "screenshot point must be finite and within the encoded capture"};
    case K::InvalidMappedPoint:
      return {"capture_coordinate_invalid", "mapped action point is not finite"};
    case K::NativeActionFrameMismatch:
      return {"capture_frame_mismatch", "capture native action frame no longer matches the live target"};
  }
  return refused("capture could not be admitted");
}

}  // namespace

bool x11_window_owned_by(std::uint64_t window, std::uint32_t pid) {
  if (window >= (std::uint64_t{1} << 32)) return false;
  auto owner = tools::x11_window_client_pid(window);
  return owner && *owner == pid;
}

Expected<std::pair<std::uint32_t, std::uint32_t>, CaptureAdmissionError> live_native_size(const CaptureTargetRef& t) {
  const bool native = session::cached_wayland_session().native();
  if (t.desktop) {
    if (native) {
      // No X server speaks for a native Wayland desktop: its own capture,
      // placed in the session's action frame, is the measure.
      auto image = capture::capture_display_rgba();
      if (!image) return kiv::unexpected(refused(image.error()));
      const std::uint32_t w = image->width, h = image->height;
      auto frame = actions::desktop_action_frame(w, h);
      if (!frame) return kiv::unexpected(refused(frame.error().message()));
      return std::make_pair(frame->width, frame->height);
    }
    auto size = x11::x11_screen_size();
    if (!size) return kiv::unexpected(refused("the screen size could not be read"));
    return std::make_pair(std::uint32_t{size->first}, std::uint32_t{size->second});
  }
  if (native) {
    // The pair must still be the one a window listing saw, for the same
    // process instance; then the window is captured again on the route its
    // screenshot took, since only its image tells its native size there.
    if (!atspi::window_identity_observed(static_cast<std::int32_t>(t.pid), t.window))
      return kiv::unexpected(refused("native window identity changed after capture"));
    auto image = capture::capture_window_rgba(t.window, t.pid);
    if (!image) return kiv::unexpected(refused(image.error()));
    return std::make_pair(image->width, image->height);
  }
  if (!x11_window_owned_by(t.window, t.pid)) return kiv::unexpected(refused("native window identity changed after capture"));
  auto geometry = x11::x11_window_position(t.window);
  if (!geometry) return kiv::unexpected(refused("the window's geometry could not be read"));
  return std::make_pair(static_cast<std::uint32_t>(std::max(0, geometry->width)),
                        static_cast<std::uint32_t>(std::max(0, geometry->height)));
}

Expected<std::pair<double, double>, CaptureAdmissionError> admit_capture_point(core::CaptureRegistry& registry,
                                                                               const Json& args,
                                                                               std::string_view capture_id,
                                                                               const CaptureTargetRef& target,
                                                                               double x, double y, bool retain) {
  auto size = live_native_size(target);
  if (!size) return kiv::unexpected(size.error());
  if (size->first == 0 || size->second == 0) return kiv::unexpected(refused("native action dimensions are invalid"));
  std::optional<core::CaptureSession> session;
  if (args.is_object()) {
    auto it = args.find("_session_id");
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      session = registry.session_of_args(args);
  }
  if (!session) return kiv::unexpected(refused("capture binding is invalid"));
  auto id = core::parse_capture_id(capture_id);
  if (!id) return kiv::unexpected(CaptureAdmissionError{"capture_id_invalid", "capture id has an invalid format"});
  core::ResolveCaptureRequest request;
  request.target.kind = target.desktop ? core::CaptureTarget::Kind::desktop : core::CaptureTarget::Kind::window;
  request.target.pid = target.pid;
  request.target.window_id = target.window;
  request.session = *session;
  request.id = *id;
  request.native_width = size->first;
  request.native_height = size->second;
  request.x = x;
  request.y = y;
  request.consume = !retain;
  auto resolved = registry.resolve(request);
  if (!resolved) return kiv::unexpected(from_action_error(resolved.error()));
  return std::make_pair(resolved->x, resolved->y);
}

core::ToolResult capture_refusal(const CaptureAdmissionError& error) {
  Json s = Json::object();
  s["code"] = error.code;
  s["effect"] = "refused";
  core::ToolResult r = core::error_result_from_string("capture-bound click refused: " + error.message);
  r.set_structured(std::move(s));
  return r;
}

}  // namespace kiv::platform::pointer
