// bring_to_front: persistently activates one window (the focus-proxy case);
// no focus is restored afterwards.
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/route_outcome.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_niri.hpp"
#include "lane/admitted_route.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& bring_to_front_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["pid"] = {{"type", "integer"}, {"description", "Process ID of the app to activate."}};
    props["window_id"] = {
        {"type", "integer"},
        {"description", "X11 window id (xid) to activate. If omitted, the first window of `pid` is used."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"pid"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor(
        "bring_to_front",
        "Persistently activate a window so subsequent input lands on it. This deliberately breaks the "
        "no-foreground contract and is not part of the normal input ladder. For an ordinary "
        "`background_unavailable` response, retry only the refused action with `delivery_mode:\"foreground\"`; "
        "the input tool performs its own activate, act, and restore sequence. Use `bring_to_front` only for a "
        "focus-proxy surface that must remain foreground across multiple calls, such as a remote desktop session, "
        "or when repeated action-scoped activation prevents the remote surface from accepting input. X11: EWMH "
        "_NET_ACTIVE_WINDOW activation (the `wmctrl -a` equivalent, with proper timestamp handling to beat "
        "focus-stealing prevention). Wayland: activates through a target-addressable compositor adapter (wlroots "
        "foreign-toplevel or the GNOME Shell helper) and refuses when the compositor offers no safe adapter. "
        "Matches the macOS / Windows bring_to_front rung.",
        std::move(schema), Hints{false, false, true, false});
  }();
  return d;
}

ToolResult activated(std::uint64_t window, std::optional<std::uint64_t> prior) {
  Json s = Json::object();
  s["window_id"] = window;
  s["prior_active"] = prior ? Json(*prior) : Json(nullptr);
  s["platform"] = "linux";
  return core::with_structured_content(
      core::text_result("\xE2\x9C\x85 Brought window " + std::to_string(window) + " to front (X11 _NET_ACTIVE_WINDOW)."),
      s);
}

class BringToFrontTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return bring_to_front_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    const std::uint32_t pid = pid_arg(args, "pid").value_or(0);
    const auto explicit_window = u64_arg(args, "window_id");
    if (session::cached_wayland_session().native()) {
      auto r = co_await wayland(args, pid, explicit_window);
      co_return r;
    }

    std::uint64_t target = 0;
    if (explicit_window) {
      target = *explicit_window;
    } else {
      auto job0 = [pid] { return x11::x11_list_windows(pid); };
      auto listed = co_await run_blocking<std::vector<SessionWindow>>(job0);
      if (!listed || listed->empty())
        co_return core::error_result_from_string("bring_to_front: no window_id given and no windows found for pid " +
                                                 std::to_string(pid) + ".");
      target = listed->front().window_id;
    }
    struct Outcome {
      std::optional<std::string> error;
      std::optional<std::uint64_t> prior;
    };
    std::string failure;
    auto job1 = [pid, target, check_owner = explicit_window.has_value()] {
          Outcome o;
          // An explicit window is activated only when it is proven to be the
          // pid's: the pid is the call's named target.
          if (check_owner) {
            auto owner = x11_window_client_pid(target);
            if (!owner) {
              o.error = "window_id " + std::to_string(target) + " has no verifiable owner pid (" + owner.error() + ")";
              return o;
            }
            if (*owner != pid) {
              o.error = "window_id " + std::to_string(target) + " belongs to pid " + std::to_string(*owner) +
                        ", not pid " + std::to_string(pid);
              return o;
            }
          }
          auto r = x11_activate_window_persistent(target);
          if (!r) o.error = r.error();
          else o.prior = *r;
          return o;
        };
    auto outcome = co_await run_blocking<Outcome>(job1, &failure);
    if (!outcome) co_return core::error_result_from_string("Task error: " + failure);
    if (outcome->error) co_return core::error_result_from_string("bring_to_front failed: " + *outcome->error);
    co_return activated(target, outcome->prior);
  }

 private:
  // sway is the one native compositor here whose windows can be addressed
  // exactly (by container id); others have no safe adapter.
  Task<ToolResult> wayland(const Json& args, std::uint32_t pid, std::optional<std::uint64_t> explicit_window) {
    std::uint64_t target = 0;
    if (explicit_window) {
      target = *explicit_window;
    } else {
      auto windows = list_session_windows(pid);
      if (windows.empty())
        co_return core::error_result_from_string(
            "bring_to_front: no window_id given and no Wayland windows found for pid " + std::to_string(pid) + ".");
      target = windows.front().window_id;
    }
    if (session::cached_wayland_session().hyprland()) {
      // Only the input plug-in addresses one exact Hyprland window.
      if (!explicit_window) co_return actions::unsupported_operation_outcome("an exact window_id is required");
      lane::IsolatedInputAction activate;
      activate.kind = lane::IsolatedInputAction::Kind::activate;
      auto routed = co_await lane::dispatch_hyprland_plugin_action(activate, args, target, pid);
      co_return routed;
    }
    std::string failure;
    auto job2 = [pid, target]() -> std::optional<std::string> {
          if (compositor::wayland_native_input_active()) {
            // niri: the window is proved by pid in niri's own list, focused
            // and confirmed; the activation is kept.
            auto plan = focus::niri_prior_focus(static_cast<std::int32_t>(pid), target);
            if (!plan) return plan.error().message();
            if (auto done = focus::niri_focus_window(*plan); !done) return done.error().message();
            return std::nullopt;
          }
          if (std::getenv("SWAYSOCK") == nullptr)
            return std::string("foreground_unavailable: this compositor offers no adapter that can address window ") +
                   std::to_string(target);
          auto window = compositor::sway_window_by_id(static_cast<std::int64_t>(target));
          if (!window || window->pid != static_cast<std::int32_t>(pid))
            return "window " + std::to_string(target) + " is not a window of pid " + std::to_string(pid);
          auto deadline = session::action_deadline_after(std::chrono::seconds(2));
          auto reply = compositor::sway_ipc_request(0, "[con_id=" + std::to_string(target) + "] focus", deadline);
          if (!reply) return "sway refused the activation";
          for (int i = 0; i < 25; ++i) {
            if (auto now = compositor::sway_window_by_id(static_cast<std::int64_t>(target)); now && now->focused)
              return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return "sway did not report window " + std::to_string(target) + " focused";
        };
    auto outcome = co_await run_blocking<std::optional<std::string>>(job2, &failure);
    if (!outcome) co_return core::error_result_from_string("Task error: " + failure);
    if (*outcome) co_return core::error_result_from_string(**outcome);
    Json s = Json::object();
    s["window_id"] = target;
    s["platform"] = "linux";
    s["session"] = "wayland";
    co_return core::with_structured_content(
        core::text_result("Brought Wayland window " + std::to_string(target) + " to front."), s);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_bring_to_front_tool(const std::shared_ptr<core::PlatformToolContext>&) {
  return std::make_shared<BringToFrontTool>();
}

}  // namespace kiv::platform::tools
