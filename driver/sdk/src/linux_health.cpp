#include "kiv/sdk/linux_health.hpp"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "kiv/contract/expected.hpp"
#include "linux_health_probes.hpp"
#include "kiv/core/service/portal_probe.hpp"
#include "linux_session.hpp"

namespace kiv::sdk {

namespace {

namespace asio = boost::asio;
using core::HealthCheck;
using core::HealthDetails;
using core::HealthStatus;

HealthCheck pass_check(std::string_view name, std::string message) {
  return HealthCheck{std::string(name), std::move(message), std::nullopt, std::nullopt, HealthStatus::passing};
}
HealthCheck fail_check(std::string_view name, std::string message, std::string hint) {
  return HealthCheck{std::string(name), std::move(message), std::move(hint), std::nullopt, HealthStatus::failing};
}
HealthCheck skip_check(std::string_view name, std::string message = "not applicable on Linux") {
  return HealthCheck{std::string(name), std::move(message), std::nullopt, std::nullopt, HealthStatus::skipped};
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

enum class X11Reach { reachable, unreachable, silent };

// Whether the X server named by DISPLAY accepts a connection.
X11Reach x11_reachable() {
  auto ok = within_probe_limit<bool>([] {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    bool connected = c != nullptr && xcb_connection_has_error(c) == 0;
    if (c != nullptr) xcb_disconnect(c);
    return connected;
  });
  if (!ok) return X11Reach::silent;
  return *ok ? X11Reach::reachable : X11Reach::unreachable;
}

enum class X11Capture { readable, rootless, unreachable, silent };

X11Capture x11_capture_state_unbounded() {
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return X11Capture::unreachable;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
  X11Capture state = X11Capture::rootless;
  if (it.rem > 0) {
    xcb_window_t root = it.data->root;
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1, 1, ~0u), &err);
    if (reply != nullptr && err == nullptr) state = X11Capture::readable;
    std::free(reply);
    std::free(err);
  }
  xcb_disconnect(c);
  return state;
}

X11Capture x11_capture_state() {
  return within_probe_limit<X11Capture>(x11_capture_state_unbounded).value_or(X11Capture::silent);
}

constexpr const char* kX11SilentMessage = "the X server named by DISPLAY accepted the connection but did not answer within ";

struct WaylandGlobals {
  bool foreign_toplevel = false;
  bool screencopy = false;
  bool virtual_pointer = false;
  bool shm = false;
  bool ext_image_copy = false;
  bool ext_output_source = false;
};

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  auto* g = static_cast<WaylandGlobals*>(data);
  std::string_view name = interface;
  if (name == "zwlr_foreign_toplevel_manager_v1") g->foreign_toplevel = true;
  if (name == "zwlr_screencopy_manager_v1") g->screencopy = true;
  if (name == "zwlr_virtual_pointer_manager_v1") g->virtual_pointer = true;
  if (name == "wl_shm") g->shm = true;
  if (name == "ext_image_copy_capture_manager_v1") g->ext_image_copy = true;
  if (name == "ext_output_image_capture_source_manager_v1") g->ext_output_source = true;
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

// wl_display_roundtrip with a deadline: 0 when the compositor answered, -1
// when the connection failed, -2 when the deadline passed first.
int bounded_roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  static const wl_callback_listener listener = {on_sync_done};
  bool done = false;
  wl_callback* sync = wl_display_sync(display);
  if (sync == nullptr) return -1;
  wl_callback_add_listener(sync, &listener, &done);
  int rc = 0;
  const int fd = wl_display_get_fd(display);
  while (!done) {
    if (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        rc = -1;
        break;
      }
      continue;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      rc = -1;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      rc = ready == 0 ? -2 : -1;
      break;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      rc = -1;
      break;
    }
  }
  wl_callback_destroy(sync);
  return rc;
}

kiv::Expected<WaylandGlobals, std::string> wayland_globals_unbounded(std::chrono::steady_clock::time_point deadline) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return unexpected(std::string(std::strerror(errno != 0 ? errno : ENOENT)));
  WaylandGlobals g;
  static const wl_registry_listener listener = {on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &g);
  int rc = bounded_roundtrip(display, deadline);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (rc == -2) return unexpected(std::string("the compositor did not answer within ") + kProbeLimitText);
  if (rc < 0) return unexpected(std::string("the compositor closed the connection"));
  return g;
}

kiv::Expected<WaylandGlobals, std::string> wayland_globals() {
  // The round trip bounds itself; the thread only guards the connect.
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit - std::chrono::milliseconds(100);
  using Result = kiv::Expected<WaylandGlobals, std::string>;
  auto result = within_probe_limit<Result>([deadline] { return wayland_globals_unbounded(deadline); });
  if (!result) return unexpected(std::string("the compositor did not answer within ") + kProbeLimitText);
  return std::move(*result);
}

const char* b(bool v) { return v ? "true" : "false"; }

std::string os_pretty_name() {
  std::ifstream in("/etc/os-release", std::ios::binary);
  if (!in) return "Linux";
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      while (!v.empty() && v.front() == '"') v.erase(0, 1);
      while (!v.empty() && v.back() == '"') v.pop_back();
      if (!v.empty()) return v;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "Linux";
}

constexpr const char* kWaylandOptIn = "KIV_DRIVER_RS_ENABLE_WAYLAND";

HealthCheck ax_capability(WaylandMode mode) {
  constexpr std::string_view name = "ax_capability";
  if (mode == WaylandMode::native) {
    if (a11y_bus_has_owner())
      return pass_check(name, "Wayland session: org.a11y.Bus reachable on the session bus; AT-SPI inspection will work.");
    return fail_check(name,
                      "Wayland session: org.a11y.Bus is not reachable on the session bus; AT-SPI inspection will fail.",
                      "Start the AT-SPI bus (`/usr/libexec/at-spi-bus-launcher`) or enable accessibility in your "
                      "desktop's settings.");
  }
  const X11Reach reach = x11_reachable();
  if (reach == X11Reach::silent)
    return fail_check(name, std::string("X11 is not reachable: ") + kX11SilentMessage + kProbeLimitText +
                                "; UI inspection and event injection will fail.",
                      "Check that the X server named by DISPLAY is running and not stopped or hung.");
  if (reach == X11Reach::reachable) {
    if (a11y_bus_has_owner())
      return pass_check(name,
                        "X11 reachable and org.a11y.Bus is on the session bus; AT-SPI inspection + XSendEvent input will "
                        "work.");
    std::string hint =
        env_set("DBUS_SESSION_BUS_ADDRESS")
            ? "DBUS_SESSION_BUS_ADDRESS is set but org.a11y.Bus has no owner \xE2\x80\x94 enable accessibility "
              "(`gsettings set org.gnome.desktop.interface toolkit-accessibility true`) and/or start the AT-SPI bus "
              "(`/usr/libexec/at-spi-bus-launcher`)."
            : "DBUS_SESSION_BUS_ADDRESS is unset and none was auto-discovered, so there is no session bus to reach "
              "AT-SPI on \xE2\x80\x94 start the daemon inside the desktop session, or ensure a /run/user/<uid>/bus "
              "socket exists (the daemon adopts it at startup).";
    return fail_check(name,
                      "X11 is reachable but AT-SPI (org.a11y.Bus) is not \xE2\x80\x94 UI inspection (get_window_state) "
                      "will return empty trees; X11 input injection still works.",
                      std::move(hint));
  }
  std::string hint;
  if (env_set("DISPLAY") && !env_set("XAUTHORITY")) {
    hint =
        "DISPLAY is set but XAUTHORITY is not (typical when driving a Wayland+Xwayland session over SSH): the X "
        "server's per-session auth cookie isn't discoverable, so X11 connects fail 'Authorization required'. Point "
        "XAUTHORITY at the Xwayland '-auth' cookie file, or restart the kiv-driver daemon \xE2\x80\x94 it "
        "auto-discovers the cookie from /proc at startup.";
  } else if (mode == WaylandMode::none) {
    hint = "Set DISPLAY (X11) \xE2\x80\x94 under Wayland, run via XWayland or expose XDG_SESSION_TYPE=x11.";
  } else {
    hint =
        "Pure Wayland session: opt into the experimental Wayland backend by setting KIV_DRIVER_RS_ENABLE_WAYLAND=1, or "
        "run the target under XWayland.";
  }
  return fail_check(name, "X11 is not reachable; UI inspection and event injection will fail.", std::move(hint));
}

HealthCheck screen_capture_capability(WaylandMode mode) {
  constexpr std::string_view name = "screen_capture_capability";
  if (mode != WaylandMode::native) {
    switch (x11_capture_state()) {
      case X11Capture::readable:
        return pass_check(name, "X11 reachable and the root window is readable; screen capture path is functional.");
      case X11Capture::rootless:
        return pass_check(name,
                          "X11 reachable, but the root window cannot be read (rootless Xwayland); desktop capture "
                          "composes the X11 windows only. Native Wayland windows are missing from it, and X11 windows "
                          "under them show through; set KIV_DRIVER_RS_ENABLE_WAYLAND=1 for compositor capture where "
                          "the compositor offers it.");
      case X11Capture::silent:
        return fail_check(name, std::string("X11 is not reachable: ") + kX11SilentMessage + kProbeLimitText +
                                    "; screen capture will fail.",
                          "Check that the X server named by DISPLAY is running and not stopped or hung.");
      case X11Capture::unreachable:
        return fail_check(name, "X11 is not reachable; screen capture will fail.",
                          mode == WaylandMode::none
                              ? "Set DISPLAY (X11). Pure Wayland sessions require an XWayland bridge for capture."
                              : "Pure Wayland session: opt into the experimental Wayland backend by setting "
                                "KIV_DRIVER_RS_ENABLE_WAYLAND=1, or run the target under XWayland.");
    }
  }
  // KWin capture, when in use, decides alone; no other capture probe runs.
  auto kwin = within_probe_limit<std::optional<KwinCaptureEntry>>(kwin_capture_entry_state);
  if (kwin && *kwin) return pass_check(name, kwin_capture_note(**kwin));
  if (auto g = wayland_globals()) {
    if (g->screencopy && g->shm)
      return pass_check(name,
                        "Wayland session: zwlr_screencopy_manager_v1 + wl_shm advertised; native output capture is "
                        "functional.");
    if (g->ext_image_copy && g->ext_output_source)
      return pass_check(name,
                        "Wayland session: ext-image-copy-capture-v1 + ext-output-image-capture-source-v1 advertised; "
                        "cross-DE native output capture is functional.");
  }
  // An error or the probe's own time-out counts as no portal.
  if (const auto portal = core::portal_available(); portal && *portal)
    return pass_check(name,
                      "Wayland session: no native screencopy globals, but xdg-desktop-portal Screenshot is reachable; "
                      "capture will go through the portal (one consent prompt per session).");
  const std::string fallback =
      "Wayland session: the compositor offers no wlroots screencopy, ext-image-copy-capture-v1 or xdg-desktop-portal "
      "Screenshot (WSLg's Weston offers none), so desktop capture falls back to X11";
  switch (x11_capture_state()) {
    case X11Capture::readable: return pass_check(name, fallback + ", and the X11 root window is readable.");
    case X11Capture::rootless:
      return pass_check(name, fallback +
                                  "; each frame has X11 windows only: the X server cannot read its root window "
                                  "(rootless Xwayland) and no compositor capture route answered, so native Wayland "
                                  "windows are missing from it and X11 windows under them show through.");
    case X11Capture::unreachable:
    case X11Capture::silent: break;
  }
  return fail_check(name,
                    "Wayland session: no native screencopy globals, xdg-desktop-portal is not reachable on the session "
                    "bus, and X11 is not reachable; screen capture will fail.",
                    "Use a wlroots-based compositor (sway, labwc, hyprland, kwin 5.27+) or install "
                    "xdg-desktop-portal-gnome / xdg-desktop-portal-kde / xdg-desktop-portal-wlr.");
}

HealthCheck wayland_backend_decision(std::string_view name, const WaylandGlobals& g, const std::string& globals);

HealthCheck wayland_backend(WaylandMode mode) {
  constexpr std::string_view name = "wayland_backend";
  if (mode == WaylandMode::none)
    return skip_check(name, "No WAYLAND_DISPLAY in the environment \xE2\x80\x94 not a Wayland session.");
  if (!wayland_opt_in_enabled())
    return skip_check(name, std::string("Wayland session detected, but the experimental backend is opt-in. Set ") +
                                kWaylandOptIn + "=1 to enable native Wayland and re-run doctor.");
  auto g = wayland_globals();
  if (!g)
    return fail_check(name, "Failed to connect to the Wayland compositor: " + g.error(),
                      "Verify WAYLAND_DISPLAY points at a running compositor socket.");
  std::string globals = std::string("foreign-toplevel=") + b(g->foreign_toplevel) + ", screencopy=" + b(g->screencopy) +
                        ", ext-image-copy=" + b(g->ext_image_copy) + ", ext-output-source=" + b(g->ext_output_source) +
                        ", virtual-pointer=" + b(g->virtual_pointer) + ", wl_shm=" + b(g->shm);
  HealthCheck outcome = wayland_backend_decision(name, *g, globals);
  auto note = within_probe_limit<std::optional<std::string>>(niri_session_note);
  if (note && *note) outcome.message += " " + **note;
  return outcome;
}

// Step 5 of the back-end check: the verdict from the globals alone.
HealthCheck wayland_backend_decision(std::string_view name, const WaylandGlobals& g, const std::string& globals) {
  if (!g.virtual_pointer)
    return fail_check(name,
                      "Input injection has no backend on this compositor (" + globals +
                          "): it advertises no zwlr_virtual_pointer and this build was compiled without libei/portal "
                          "support, so clicks and key presses will not be delivered (the agent cursor still renders). "
                          "list_windows and screen capture are unaffected.",
                      "Use the portal-enabled Linux build (compiled with --features portal-input) for input on KDE "
                      "Plasma / GNOME, or a wlroots compositor (sway, labwc, hyprland) where zwlr_virtual_pointer "
                      "exists.");
  if (g.foreign_toplevel && g.screencopy && g.shm)
    return pass_check(name, "All wlroots manager globals advertised (" + globals + ").");
  return fail_check(name, "Compositor does not advertise a complete native Wayland backend set (" + globals + ").",
                    "Use a wlroots-based compositor (sway, labwc, hyprland), a portal/libei build on GNOME/KDE, or run "
                    "under XWayland.");
}

// Probes that block run here, not on the caller's executor.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

namespace {

bool a11y_bus_has_owner_unbounded() {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(kProbeLimit).withArguments(std::string("org.a11y.Bus")).storeResultsTo(owned);
    return owned;
  } catch (...) {
    return false;
  }
}

}  // namespace

// A session bus that does not answer within the probe limit counts as one
// without the accessibility bus.
bool a11y_bus_has_owner() { return within_probe_limit<bool>(a11y_bus_has_owner_unbounded).value_or(false); }

HealthCheck run_linux_health_check(std::string_view name, WaylandMode mode) {
  if (name == "binary_version") return core::binary_version_check();
  if (name == "session_active") return core::session_active_check();
  if (name == "bundle_identity" || name == "tcc_accessibility" || name == "tcc_screen_recording")
    return skip_check(name);
  if (name == "platform_supported") {
    std::string os = os_pretty_name();
    HealthCheck c = pass_check(name, os + " (x86_64)");
    HealthDetails d;
    d.os_version = os;
    d.architecture = "x86_64";
    return core::attach_check_details(std::move(c), std::move(d));
  }
  if (name == "ax_capability") return ax_capability(mode);
  if (name == "screen_capture_capability") return screen_capture_capability(mode);
  if (name == "wayland_backend") return wayland_backend(mode);
  return skip_check(name, "Unknown check name (not implemented on this platform).");
}

HealthCheck run_linux_health_check(std::string_view name) { return run_linux_health_check(name, wayland_session_mode()); }

std::vector<std::string_view> LinuxHealthPlatform::check_names() const {
  return {"binary_version",       "platform_supported", "session_active",
          "bundle_identity",      "tcc_accessibility",  "tcc_screen_recording",
          "ax_capability",        "screen_capture_capability", "wayland_backend"};
}

core::Task<HealthCheck> LinuxHealthPlatform::run_check(std::string_view name_view) const {
  const std::string name(name_view);
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool().get_executor(), asio::use_awaitable);
  HealthCheck result = run_linux_health_check(name);
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

std::shared_ptr<const core::HealthPlatform> linux_health_platform() {
  static const auto platform = std::make_shared<const LinuxHealthPlatform>();
  return platform;
}

}  // namespace kiv::sdk
