// check_permissions: which desktop facilities the driver can use in this
// session (X11, native Wayland, the accessibility bus, X11 injection). Linux
// has no permission prompts; the tool only reports.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "compositor/shell_helper.hpp"
#include "proc/text.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& check_permissions_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["prompt"] = {
        {"type", "boolean"},
        {"description", "Accepted and ignored: Linux has no permission prompts, so the call only reports state."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("check_permissions", "Check required permissions for kiv-driver-rs on Linux.",
                           std::move(schema), Hints{true, false, true, false});
  }();
  return d;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !proc::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

class CheckPermissionsTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return check_permissions_definition(); }

  Task<ToolResult> call(const Json&, const core::CallContext&) override {
    auto job0 = [] { return x11::x11_screen_size().has_value(); };
    const bool x11 = (co_await run_blocking<bool>(job0)).value_or(false);
    const auto bus = utf8_env("DBUS_SESSION_BUS_ADDRESS");
    auto job1 = [] {
                         return compositor::session_bus_name_owner(
                                    "org.a11y.Bus", std::chrono::steady_clock::now() + std::chrono::seconds(2))
                             .has_value();
                       };
    const bool atspi = (co_await run_blocking<bool>(job1)).value_or(false);
    const auto wayland = utf8_env("WAYLAND_DISPLAY");
    const bool enabled = wayland_opt_in_enabled();

    std::string x11_line = x11 ? "\xE2\x9C\x85 connected" : "\xE2\x9D\x8C DISPLAY not set or X11 unavailable";
    std::string wayland_line =
        !wayland ? "\xE2\x9D\x8C not a Wayland session"
        : enabled ? "\xE2\x9C\x85 native Wayland session (WAYLAND_DISPLAY=" + *wayland +
                        ") \xE2\x80\x94 experimental backend ENABLED"
                  : "\xE2\x9A\xA0\xEF\xB8\x8F  native Wayland session (WAYLAND_DISPLAY=" + *wayland +
                        ") \xE2\x80\x94 experimental backend OFF; set KIV_DRIVER_RS_ENABLE_WAYLAND=1 to enable it";
    std::string atspi_line;
    if (atspi && bus) atspi_line = "\xE2\x9C\x85 org.a11y.Bus reachable (DBUS_SESSION_BUS_ADDRESS=" + *bus + ")";
    else if (atspi) atspi_line = "\xE2\x9C\x85 org.a11y.Bus reachable";
    else if (bus)
      atspi_line =
          "\xE2\x9D\x8C session bus present but org.a11y.Bus has no owner \xE2\x80\x94 enable accessibility (gsettings "
          "set org.gnome.desktop.interface toolkit-accessibility true) / start at-spi-bus-launcher";
    else
      atspi_line =
          "\xE2\x9D\x8C no session bus (DBUS_SESSION_BUS_ADDRESS unset and none auto-discovered) \xE2\x80\x94 AT-SPI "
          "trees will be empty; start the daemon inside the desktop session";
    std::string inject_line = x11 ? "\xE2\x9C\x85 available" : "\xE2\x9D\x8C requires X11";

    Json s = Json::object();
    s["x11"] = x11;
    s["wayland"] = wayland.has_value();
    s["wayland_enabled"] = wayland_opt_in_enabled();
    s["atspi"] = atspi;
    s["dbus_session_bus_address"] = bus ? Json(*bus) : Json(nullptr);
    s["xsend_event"] = x11;
    co_return core::with_structured_content(
        core::text_result("X11 display: " + x11_line + "\nWayland: " + wayland_line + "\nAT-SPI (D-Bus): " +
                          atspi_line + "\nXSendEvent injection: " + inject_line),
        s);
  }
};

}  // namespace

bool wayland_opt_in_enabled() {
  auto v = utf8_env("KIV_DRIVER_RS_ENABLE_WAYLAND");
  if (!v) return false;
  std::string t = proc::trim(*v);
  return !(t.empty() || t == "0" || proc::ascii_lower(t) == "false");
}

std::shared_ptr<core::DriverTool> make_check_permissions_tool(const ToolContext&) {
  return std::make_shared<CheckPermissionsTool>();
}

}  // namespace kiv::platform::tools
