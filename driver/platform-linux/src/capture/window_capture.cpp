#include "capture/window_capture.hpp"

#include <fcntl.h>
#include <wayland-client.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "capture/child_run.hpp"
#include "capture/display_hint.hpp"
#include "capture/ext_image_capture.hpp"
#include "capture/ext_toplevel_ids.hpp"
#include "capture/hyprland_export.hpp"
#include "capture/hyprland_grim.hpp"
#include "capture/inject_capture.hpp"
#include "capture/kwin_capture.hpp"
#include "capture/niri_window_capture.hpp"
#include "capture/portal_screenshot.hpp"
#include "capture/triangle_resize.hpp"
#include "capture/wlr_screencopy.hpp"
#include "capture/x11_window.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/kwin_helper.hpp"
#include "compositor/kwin_window_management.hpp"
#include "compositor/niri.hpp"
#include "compositor/peer.hpp"
#include "compositor/shell_helper.hpp"
#include "kiv/core/browser/page_snapshot.hpp"
#include "kiv/core/service/kwin_capture_gate.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_kwin.hpp"
#include "session/action_deadline.hpp"
#include "walk/hyprland_layout.hpp"

namespace kiv::platform::capture {

std::string SurfaceIdentityUnproven::message() const {
  return "surface_identity_unproven: Wayland capture cannot prove pixels belong to window " +
         std::to_string(window_id) + ": " + reason;
}

std::vector<WindowCaptureRoute> window_capture_routes(const session::WaylandSession& s) {
  using R = WindowCaptureRoute;
  if (!s.native()) return {R::X11Chain};
  switch (s.compositor) {
    case session::Compositor::kiv_compositor: return {R::KWinExact, R::CompositorInject};
    case session::Compositor::hyprland: return {R::KWinExact, R::HyprlandExport};
    default: return {R::KWinExact, R::NiriWindow, R::GnomeHelper, R::ExtToplevel, R::SwayCrop};
  }
}

std::vector<DisplayCaptureRoute> display_capture_routes(const session::WaylandSession& s) {
  using R = DisplayCaptureRoute;
  if (!s.native()) return {R::X11Root};
  switch (s.compositor) {
    case session::Compositor::kiv_compositor:
      return {R::GnomeHelperDesktop, R::KWinWorkspace, R::WlrScreencopy, R::ExtOutput, R::PortalScreenshot, R::X11Root};
    case session::Compositor::hyprland:
      return {R::NiriOutput,    R::HyprlandDesktop, R::GnomeHelperDesktop, R::KWinWorkspace,
              R::WlrScreencopy, R::ExtOutput,       R::PortalScreenshot,   R::X11Root};
    default:
      return {R::NiriOutput, R::GnomeHelperDesktop, R::KWinWorkspace, R::WlrScreencopy,
              R::ExtOutput,  R::PortalScreenshot,   R::X11Root};
  }
}

std::string no_route_message(const char* capability) {
  return std::string("no Linux ") + capability + " route applies to this desktop";
}

bool& x11_fallback() {
  thread_local bool flag = false;
  return flag;
}

std::optional<std::vector<std::uint8_t>> decode_quoted_base64_reply(const std::string& reply) {
  std::string_view text = reply;
  // A reply in GVariant text form holds the data as its first quoted string.
  if (const auto open = text.find('\''); open != std::string_view::npos) {
    const auto close = text.find('\'', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(open + 1, close - open - 1);
  }
  std::string error;
  return core::decode_base64_strict(text, &error);
}

namespace {

const char* const kGnomeWindowFailed =
    "the GNOME helper could not capture this window (minimized, closed, or the screen is locked)";

Expected<RgbaImage, std::string> decode_helper_png(const std::vector<std::uint8_t>& png) {
  return core::image::decode_png(std::span(png.data(), png.size()), 536870912);
}

RouteAnswer gnome_desktop() {
  auto helper = compositor::attest_shell_helper(session::action_deadline_after(std::chrono::milliseconds(800)), false);
  if (!helper) return NotApplicable{};
  const std::string failed = "GNOME compositor helper capture failed";
  auto reply = compositor::shell_helper_call(*helper, "Capture", {},
                                             session::action_deadline_after(std::chrono::seconds(5)));
  if (!reply) return failed;
  auto bytes = decode_quoted_base64_reply(*reply);
  if (!bytes) return failed;
  auto image = decode_helper_png(*bytes);
  if (!image) return failed + ": " + image.error();
  return std::move(*image);
}

// The helper's window: sized from its window list before and after the
// capture (a window that changed meanwhile is refused), and fitted to that
// size only when the pixels are the window at one uniform scale.
RouteAnswer gnome_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  const auto deadline = session::action_deadline_after(std::chrono::seconds(5));
  auto helper = compositor::attest_shell_helper(deadline, true);
  if (!helper) return NotApplicable{};
  SurfaceIdentityUnproven refusal{window, kGnomeWindowFailed};
  if (!helper->api_version || *helper->api_version < 9) {
    refusal.reason = (helper->api_version ? "the loaded GNOME helper is API " + std::to_string(*helper->api_version)
                                          : std::string("the loaded GNOME helper did not report its API version")) +
                     "; window capture needs API 9 or newer. Re-run the Kiv Driver installer, then log out and back "
                     "in so GNOME Shell loads the new helper";
    return refusal.message();
  }
  if (window > 0xFFFFFFFFu) return refusal.message();
  auto size = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto json = compositor::shell_helper_rects(*helper, deadline);
    if (!json) return std::nullopt;
    auto rects = compositor::parse_window_rects(*json, owner_pid);
    if (!rects) return std::nullopt;
    for (const auto& r : *rects)
      if (r.id == window) return std::pair{r.width, r.height};
    return std::nullopt;
  };
  const auto before = size();
  if (!before) return refusal.message();
  auto reply = compositor::shell_helper_call(
      *helper, "CaptureWindow", {std::to_string(window), owner_pid ? std::to_string(*owner_pid) : "0"}, deadline);
  if (!reply) return refusal.message();
  auto bytes = decode_quoted_base64_reply(*reply);
  if (!bytes) return refusal.message();
  const auto after = size();
  if (!after || *after != *before) return refusal.message();
  auto image = decode_helper_png(*bytes);
  if (!image) return refusal.message();
  const auto [lw, lh] = *before;
  if (image->width == lw && image->height == lh) return std::move(*image);
  if (lw == 0 || lh == 0 || image->width == 0 || image->height == 0) return refusal.message();
  // The intervals of scales each side allows (half a pixel either way) must
  // meet: only then can the image be the window at one scale.
  const double w_lo = (image->width - 0.5) / lw, w_hi = (image->width + 0.5) / lw;
  const double h_lo = (image->height - 0.5) / lh, h_hi = (image->height + 0.5) / lh;
  if (w_hi < h_lo || h_hi < w_lo) return refusal.message();
  return core::image::resize_lanczos3(*image, lw, lh);
}

// KWin's workspace, when the person switched KWin capture on and (unless
// told to override it) the portal does not deny screenshots. Whatever goes
// wrong, the walk goes on to the next route: KWin is a preference here,
// never the only way.
RouteAnswer kwin_workspace() {
  if (!core::xdg_desktop_kde_state()) return NotApplicable{};
  const auto mode = core::kwin_capture_mode();
  if (mode == core::KwinCaptureMode::off) return NotApplicable{};
  if (mode == core::KwinCaptureMode::on && core::portal_denies_screenshots()) return NotApplicable{};
  // The capture runs on a worker of its own and is joined: nothing it
  // opens outlives the route.
  std::optional<Expected<RgbaImage, std::string>> result;
  try {
    std::thread worker([&result] {
      try {
        result = capture_kwin_workspace();
      } catch (...) {
        // An abnormal end only moves the walk on.
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return NotApplicable{};
  }
  if (!result || !*result) return NotApplicable{};
  return std::move(**result);
}

RouteAnswer display_route(DisplayCaptureRoute route) {
  switch (route) {
    case DisplayCaptureRoute::X11Root: {
      bool composed = false;
      auto image = capture_x11_root(&composed);
      if (composed) x11_fallback() = true;
      if (!image) return image.error();
      return std::move(*image);
    }
    case DisplayCaptureRoute::HyprlandDesktop: {
      auto reply = compositor::hyprland_request("j/monitors");
      if (!reply) return reply.error().message();
      auto monitors = walk::parse_hyprland_monitors(*reply);
      if (!monitors) return monitors.error().message();
      // One output is served by the single-output routes that follow.
      if (monitors->size() < 2) return NotApplicable{};
      auto layout = walk::hyprland_desktop_layout(std::move(*monitors));
      if (!layout) return layout.error().message();
      auto desktop = capture_hyprland_desktop_with_grim(*layout);
      if (!desktop) return desktop.error();
      return std::move(*desktop);
    }
    case DisplayCaptureRoute::ExtOutput: {
      auto image = capture_ext_first_output(session::action_deadline_after(std::chrono::seconds(10)));
      if (!image) return NotApplicable{};
      auto upright = orient_hyprland_display_capture(std::move(*image));
      if (!upright) return upright.error();
      return std::move(*upright);
    }
    case DisplayCaptureRoute::WlrScreencopy: {
      auto desktop = capture_wlr_desktop();
      if (desktop) {
        auto upright = orient_hyprland_display_capture(std::move(*desktop));
        if (!upright) return upright.error();
        return std::move(*upright);
      }
      // The compositor may lack screencopy but still serve grim's protocols.
      auto grim = run_child({"grim", "-t", "png", "-"}, {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "HOME"},
                            std::chrono::seconds(10));
      if (grim.end != ChildOutcome::End::exited || grim.code != 0 || grim.out.empty()) return NotApplicable{};
      auto decoded = core::image::decode_png(
          std::span(reinterpret_cast<const std::uint8_t*>(grim.out.data()), grim.out.size()), 536870912);
      if (!decoded) return "grim: " + decoded.error();
      auto upright = orient_hyprland_display_capture(std::move(*decoded));
      if (!upright) return upright.error();
      return std::move(*upright);
    }
    case DisplayCaptureRoute::GnomeHelperDesktop: return gnome_desktop();
    case DisplayCaptureRoute::NiriOutput: {
      if (!compositor::wayland_native_input_active()) return NotApplicable{};
      auto desktop = capture_niri_desktop();
      if (!desktop) return desktop.error();
      return std::move(*desktop);
    }
    case DisplayCaptureRoute::KWinWorkspace: return kwin_workspace();
    case DisplayCaptureRoute::PortalScreenshot: {
      auto answer = portal_screenshot();
      if (std::holds_alternative<PortalUnavailable>(answer)) return NotApplicable{};
      if (auto* failed = std::get_if<PortalFailed>(&answer)) return failed->message;
      const auto& bytes = std::get<PortalImage>(answer).bytes;
      auto decoded = core::image::decode_png(std::span(bytes.data(), bytes.size()), 536870912);
      if (!decoded) return "xdg-desktop-portal screenshot: " + decoded.error();
      return std::move(*decoded);
    }
  }
  return NotApplicable{};
}

RouteAnswer sway_crop(std::uint64_t window) {
  SurfaceIdentityUnproven refusal{window, {}};
  auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(window));
  if (!w) {
    refusal.reason = "no compositor-attested window geometry is available";
    return refusal.message();
  }
  if (!w->visible) {
    refusal.reason = "the compositor reports the surface is not visible on the active workspace";
    return refusal.message();
  }
  if (w->width <= 0 || w->height <= 0) {
    refusal.reason = "the compositor reports empty surface geometry";
    return refusal.message();
  }
  // A floating window above the target would be cropped in its place: with
  // another visible window overlapping, the pixels are not provably the
  // target's.
  auto all = compositor::sway_windows(session::action_deadline_after(std::chrono::seconds(1)));
  if (!all) {
    refusal.reason = "the compositor's window list could not be read";
    return refusal.message();
  }
  for (const auto& other : *all) {
    if (other.id == w->id || !other.visible) continue;
    if (other.x < w->x + w->width && w->x < other.x + other.width && other.y < w->y + w->height &&
        w->y < other.y + other.height) {
      refusal.reason = "another visible window overlaps it on the output";
      return refusal.message();
    }
  }
  auto desktop = capture_display_rgba();
  if (!desktop) return desktop.error();
  if (w->x < 0 || w->y < 0 || static_cast<std::int64_t>(w->x) + w->width > desktop->width ||
      static_cast<std::int64_t>(w->y) + w->height > desktop->height) {
    refusal.reason = "the window lies outside the captured desktop";
    return refusal.message();
  }
  return core::image::crop(*desktop, static_cast<std::uint32_t>(w->x), static_cast<std::uint32_t>(w->y),
                           static_cast<std::uint32_t>(w->width), static_cast<std::uint32_t>(w->height));
}

// A window the ext toplevel list named: captured by its identifier, which
// the compositor keeps for the window's life, so the pixels are its own.
RouteAnswer ext_toplevel(std::uint64_t window) {
  auto identifier = ext_toplevel_identifier_for_id(window);
  if (!identifier) return NotApplicable{};
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr)
    return SurfaceIdentityUnproven{window, "ext toplevel capture: could not connect to the Wayland display"}.message();
  // Every wait is bounded, like the display route's, within the action.
  auto image = capture_foreign_toplevel(display, *identifier, session::action_deadline_after(std::chrono::seconds(10)));
  wl_display_disconnect(display);
  if (!image) return SurfaceIdentityUnproven{window, "ext toplevel capture: " + image.error()}.message();
  return std::move(*image);
}

// The session's display, proven to be served by the process behind the
// niri IPC socket, for this user.
Expected<wl_display*, std::string> niri_proven_display(std::chrono::steady_clock::time_point deadline) {
  const char* niri = std::getenv("NIRI_SOCKET");
  const auto display_path = compositor::wayland_display_path();
  if (niri == nullptr || *niri == '\0' || !display_path)
    return unexpected(std::string("could not verify the niri session peer"));
  auto ipc = compositor::connect_unix(niri, deadline, "niri IPC");
  if (!ipc) return unexpected(ipc.error().message());
  auto socket = compositor::connect_unix(*display_path, deadline, "niri Wayland display");
  if (!socket) return unexpected(socket.error().message());
  const auto ipc_pid = compositor::same_user_peer(ipc->fd());
  const auto display_pid = compositor::same_user_peer(socket->fd());
  if (!ipc_pid || !display_pid || *ipc_pid != *display_pid)
    return unexpected(std::string("niri IPC and WAYLAND_DISPLAY name different compositor processes"));
  const int fd = ::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return unexpected(std::string("could not verify the niri session peer"));
  wl_display* display = wl_display_connect_to_fd(fd);
  if (display == nullptr) return unexpected(std::string("Wayland connect failed"));
  return display;
}

// niri's window: proven in niri's layout, then copied on its own through
// ext-image-copy-capture, niri naming the toplevel by the window id; when
// that cannot be had, cut out of its output while niri's layout holds still.
RouteAnswer niri_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  if (!compositor::wayland_native_input_active()) return NotApplicable{};
  SurfaceIdentityUnproven refusal{window, "niri: "};
  auto snapshot = compositor::niri_layout_snapshot(session::action_deadline_after(std::chrono::seconds(1)));
  if (!snapshot) {
    refusal.reason += snapshot.error().message();
    return refusal.message();
  }
  auto proof = prove_niri_window(*snapshot, window, owner_pid);
  if (!proof) {
    refusal.reason += proof.error();
    return refusal.message();
  }
  const auto deadline = std::min(session::action_deadline_after(std::chrono::seconds(5)),
                                 std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (auto display = niri_proven_display(deadline)) {
    auto image = capture_foreign_toplevel(*display, std::to_string(window), deadline);
    wl_display_disconnect(*display);
    if (image) {
      if (proof->window_size && proof->window_size->first > 0 && proof->window_size->second > 0) {
        const auto ew = static_cast<std::uint32_t>(proof->window_size->first);
        const auto eh = static_cast<std::uint32_t>(proof->window_size->second);
        if (image->width != ew || image->height != eh) return resize_triangle(*image, ew, eh);
      }
      return std::move(*image);
    }
  }
  NiriWindowSources sources{
      [&](std::chrono::steady_clock::time_point until) { return sample_niri_window(window, owner_pid, until); },
      [](const std::string& output) { return capture_niri_output(output); },
      [](std::chrono::milliseconds pause) { session::sleep_within_action(pause); }};
  auto image = niri_window_from_output(window, sources, session::action_deadline_after(std::chrono::hours(1)));
  if (image) return std::move(*image);
  // The crop's own sentences name the window already.
  if (image.error().rfind("niri window " + std::to_string(window) + " ", 0) == 0) return image.error();
  refusal.reason += image.error();
  return refusal.message();
}

// A window of KWin's list, captured by its uuid through KWin's screenshot
// service with KWin's checks before and after. Once the id is KWin's, every
// failure is the one refusal: the pixels could not be tied to the window.
RouteAnswer kwin_exact(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  if (!focus::kwin_window_id_live(window)) return NotApplicable{};
  const std::string refusal = SurfaceIdentityUnproven{window, "KWin could not capture this exact window"}.message();
  // The uuid is copied out; no lock is held past this line.
  auto entry = compositor::kwin_id_registry().entry(window);
  if (!entry || !*entry) return refusal;
  const std::string uuid = **entry;
  // KWin's own window list says which process owns the window, for when
  // KWin's window information leaves the pid out.
  auto listed = compositor::kwin_plasma_windows();
  if (!listed) return refusal;
  std::optional<std::uint32_t> fallback_pid;
  for (const auto& w : *listed)
    if (w.uuid == uuid && w.pid && *w.pid > 0) fallback_pid = static_cast<std::uint32_t>(*w.pid);
  std::optional<Expected<RgbaImage, std::string>> result;
  try {
    std::thread worker([&] {
      try {
        result = capture_kwin_window(uuid, fallback_pid, owner_pid);
      } catch (...) {
        // An abnormal end leaves no result: refused below.
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return refusal;
  }
  if (!result || !*result) return refusal;
  return std::move(**result);
}

}  // namespace

RouteAnswer capture_window_route(WindowCaptureRoute route, std::uint64_t window,
                                 std::optional<std::uint32_t> owner_pid) {
  switch (route) {
    case WindowCaptureRoute::CompositorInject: {
      // Listed only under the driver's own compositor: it never answers
      // "does not apply".
      auto image = capture_inject_window(window, owner_pid);
      if (!image) return SurfaceIdentityUnproven{window, image.error()}.message();
      return std::move(*image);
    }
    case WindowCaptureRoute::X11Chain: {
      auto image = capture_x11_window_rgba(window);
      if (!image) return image.error();
      return std::move(*image);
    }
    case WindowCaptureRoute::SwayCrop: return sway_crop(window);
    case WindowCaptureRoute::ExtToplevel: return ext_toplevel(window);
    case WindowCaptureRoute::NiriWindow: return niri_window(window, owner_pid);
    case WindowCaptureRoute::GnomeHelper: return gnome_window(window, owner_pid);
    case WindowCaptureRoute::HyprlandExport: {
      // Listed only on Hyprland: it never answers "does not apply".
      auto image = capture_hyprland_export(window, owner_pid);
      if (!image) return SurfaceIdentityUnproven{window, image.error()}.message();
      return std::move(*image);
    }
    case WindowCaptureRoute::KWinExact: return kwin_exact(window, owner_pid);
  }
  return NotApplicable{};
}

Expected<RgbaImage, std::string> capture_window_rgba(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  for (auto route : window_capture_routes(session::cached_wayland_session())) {
    auto answer = capture_window_route(route, window, owner_pid);
    if (std::holds_alternative<NotApplicable>(answer)) continue;
    if (auto* image = std::get_if<RgbaImage>(&answer)) return std::move(*image);
    return unexpected(std::get<std::string>(std::move(answer)));
  }
  return unexpected(no_route_message("window capture"));
}

Expected<std::vector<std::uint8_t>, std::string> capture_window(std::uint64_t window,
                                                                std::optional<std::uint32_t> owner_pid) {
  auto image = capture_window_rgba(window, owner_pid);
  if (!image) return unexpected(image.error());
  return core::image::encode_rgba_to_png(*image);
}

RouteAnswer capture_display_route(DisplayCaptureRoute route) { return display_route(route); }

Expected<RgbaImage, std::string> capture_display_rgba() {
  return capture_display_rgba(display_capture_routes(session::cached_wayland_session()));
}

Expected<RgbaImage, std::string> capture_display_rgba(const std::vector<DisplayCaptureRoute>& routes) {
  for (auto route : routes) {
    auto answer = display_route(route);
    if (std::holds_alternative<NotApplicable>(answer)) continue;
    if (auto* image = std::get_if<RgbaImage>(&answer)) return std::move(*image);
    return unexpected(std::get<std::string>(std::move(answer)));
  }
  return unexpected(no_route_message("display capture"));
}

}  // namespace kiv::platform::capture
