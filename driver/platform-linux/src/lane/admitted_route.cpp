#include "lane/admitted_route.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "actions/route_outcome.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/isolated_lane.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/window_point_global.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::lane {
namespace {

// Sets the call's cancel flag when the waiting caller goes, also when its
// coroutine is dropped mid-wait.
struct CancelOnExit {
  CancelFlag flag;
  ~CancelOnExit() {
    if (flag) flag->store(true);
  }
};

std::string admission_detail(core::AdmissionRefusal reason) {
  switch (reason) {
    case core::AdmissionRefusal::ended: return "session has ended";
    case core::AdmissionRefusal::cleanup_incomplete: return "session cleanup is incomplete; retry the call";
    case core::AdmissionRefusal::ending: return "session is ending";
    case core::AdmissionRefusal::owned_by_other_transport:
    case core::AdmissionRefusal::unavailable: break;
  }
  return "session is not available to this transport";
}

// Admits the call to its session: the lease, or the refusal's detail.
std::variant<core::SessionCallLease, std::string> admit(const Json& args,
                                                        const std::shared_ptr<core::SessionRegistry>& registry) {
  auto label = lane_session_arg(args);
  if (!label) return std::string("authenticated lifecycle required");
  std::string transport = *label;
  if (auto it = args.find("_transport_session_id"); it != args.end() && it->is_string()) transport = it->get<std::string>();
  auto snapshot = core::lookup_session_for_caller(*registry, *label, transport, core::kDefaultSessionIdleLimit);
  if (!snapshot) return std::string("admitted lifecycle required");
  if (label->empty() || *label == "default") return std::string("session has ended");
  core::EnsureSessionRequest request;
  request.label = *label;
  request.session_id = *label;
  request.transport_session_id = transport;
  request.transport_kind = static_cast<core::TransportKind>(snapshot->transport_kind);
  request.public_label = snapshot->public_label;
  auto outcome = registry->ensure_session(request);
  if (auto* refused = std::get_if<core::SessionNotAdmitted>(&outcome)) return admission_detail(refused->reason);
  return core::SessionCallLease(registry, std::get<core::SessionAdmitted>(outcome).session_id);
}

core::Task<RouteAnswer> run_route(RouteStep step, std::shared_ptr<core::SessionCallLease> lease, CancelFlag cancel) {
  std::string failure;
  // The lease ends on the blocking thread as soon as the route returns, and
  // with the job when it never ran.
  auto job = [step = std::move(step), lease, cancel]() mutable {
        // Released as soon as the route returns, also when it ends abnormally.
        struct Release {
          std::shared_ptr<core::SessionCallLease> lease;
          ~Release() { lease->release(); }
        } release{lease};
        return step(cancel);
      };
  auto answer = co_await tools::run_blocking<LaneResult<Json>>(std::move(job), &failure);
  if (!answer) co_return RouteAnswer(failure.empty() ? std::string("route task failed") : failure);
  co_return RouteAnswer(std::move(*answer));
}

std::int32_t saturate_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

std::shared_ptr<core::SessionRegistry> or_process(std::shared_ptr<core::SessionRegistry> r) {
  return r ? std::move(r) : core::process_session_registry();
}

}  // namespace

std::optional<std::string> lane_session_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"session", "_session_id"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::variant<core::ToolResult, AdmittedRoute> spawn_admitted_route(const Json& args, RouteStep step,
                                                                   std::shared_ptr<core::SessionRegistry> registry) {
  registry = or_process(std::move(registry));
  auto admitted = admit(args, registry);
  if (auto* detail = std::get_if<std::string>(&admitted)) return actions::route_refusal_outcome(*detail);
  auto lease = std::make_shared<core::SessionCallLease>(std::move(std::get<core::SessionCallLease>(admitted)));
  CancelFlag cancel = new_cancel_flag();
  return AdmittedRoute{cancel, run_route(std::move(step), std::move(lease), cancel)};
}

core::Task<core::ToolResult> dispatch_admitted_actions(std::vector<IsolatedInputAction> actions, Json args,
                                                       std::uint64_t window, std::uint32_t pid,
                                                       std::shared_ptr<core::SessionRegistry> registry) {
  auto label = lane_session_arg(args);
  auto started = spawn_admitted_route(
      args,
      [label, pid, window, actions = std::move(actions)](const CancelFlag& cancel) {
        LaneCall call;
        call.session = label;
        call.pid = pid;
        call.window = window;
        call.actions = actions;
        call.cancel = cancel;
        call.sequence = actions.size() > 1;
        return send_isolated_input(std::move(call));
      },
      std::move(registry));
  if (auto* refusal = std::get_if<core::ToolResult>(&started)) co_return std::move(*refusal);
  auto& route = std::get<AdmittedRoute>(started);
  CancelOnExit on_exit{route.cancel};
  RouteAnswer answer = co_await std::move(route.answer);
  if (auto* failure = std::get_if<std::string>(&answer)) {
    co_return actions::action_outcome_from_route_error(route_error(*failure), 0);
  }
  co_return actions::action_outcome_from_route_reply(std::get<LaneResult<Json>>(answer), false);
}

core::Task<core::ToolResult> dispatch_admitted_action(IsolatedInputAction action, Json args, std::uint64_t window,
                                                      std::uint32_t pid,
                                                      std::shared_ptr<core::SessionRegistry> registry) {
  std::vector<IsolatedInputAction> one{std::move(action)};
  auto task = dispatch_admitted_actions(std::move(one), std::move(args), window, pid, std::move(registry));
  auto result = co_await std::move(task);
  co_return result;
}

core::Task<core::ToolResult> dispatch_hyprland_plugin_actions(std::vector<IsolatedInputAction> actions, Json args,
                                                               std::uint64_t window, std::uint32_t pid,
                                                               std::shared_ptr<core::SessionRegistry> registry) {
  if (!hyprland_input_plugin_enabled())
    co_return actions::unsupported_operation_outcome("production Hyprland input plugin is unavailable");
  registry = or_process(std::move(registry));
  auto label = lane_session_arg(args);
  auto admitted = admit(args, registry);
  if (std::holds_alternative<std::string>(admitted))
    co_return actions::unsupported_operation_outcome("authenticated admitted lifecycle required");
  auto lease = std::make_shared<core::SessionCallLease>(std::move(std::get<core::SessionCallLease>(admitted)));
  CancelFlag cancel = new_cancel_flag();
  CancelOnExit on_exit{cancel};
  RouteStep step = [label, pid, window, actions = std::move(actions)](const CancelFlag& flag) {
    LaneCall call;
    call.session = label;
    call.pid = pid;
    call.window = window;
    call.actions = actions;
    call.cancel = flag;
    call.foreground = true;
    call.sequence = actions.size() > 1;
    return send_isolated_input(std::move(call));
  };
  // Named before the co_await: g++ 12 destroys by-value temporaries of a
  // co_await expression twice.
  auto task = run_route(std::move(step), std::move(lease), cancel);
  RouteAnswer answer = co_await std::move(task);
  if (auto* failure = std::get_if<std::string>(&answer)) {
    co_return actions::action_outcome_from_route_reply(kiv::unexpected(dispatch_unknown_error(*failure, 0)), true);
  }
  co_return actions::action_outcome_from_route_reply(std::get<LaneResult<Json>>(answer), true);
}

core::Task<core::ToolResult> dispatch_hyprland_plugin_action(IsolatedInputAction action, Json args,
                                                              std::uint64_t window, std::uint32_t pid,
                                                              std::shared_ptr<core::SessionRegistry> registry) {
  std::vector<IsolatedInputAction> one{std::move(action)};
  auto task = dispatch_hyprland_plugin_actions(std::move(one), std::move(args), window, pid, std::move(registry));
  auto result = co_await std::move(task);
  co_return result;
}

core::Task<core::ToolResult> dispatch_admitted_drag(IsolatedInputAction drag, Json args, std::uint64_t window,
                                                    std::uint32_t pid, bool foreground, std::string cursor,
                                                    std::shared_ptr<core::SessionRegistry> registry) {
  auto label = lane_session_arg(args);
  RouteStep step = [label, pid, window, drag, foreground, cursor](const CancelFlag& cancel) {
    auto signal = std::make_shared<std::promise<void>>();
    auto started = signal->get_future();
    auto route_done = std::make_shared<std::atomic<bool>>(false);
    // The glide starts once the plug-in acknowledged the drag's start, while
    // the route waits for the drag's end. A signal dropped unfired (no start
    // came) moves no cursor.
    std::thread glide([started = std::move(started), route_done, window, drag, cursor]() mutable {
      for (;;) {
        if (started.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
        // The route fires or drops the signal before it returns.
        if (*route_done) {
          if (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
          break;
        }
      }
      try {
        started.get();
      } catch (const std::future_error&) {
        return;
      }
      auto from = drag_point_to_global(window, drag.x.value_or(0), drag.y.value_or(0));
      auto to = drag_point_to_global(window, drag.to_x, drag.to_y);
      if (!from || !to || cursor.empty()) return;
      pointer::send_agent_cursor_update(cursor, pointer::WindowUpdate{window});
      place_agent_cursor(cursor, {double(from->first), double(from->second)});
      place_agent_cursor(cursor, {double(to->first), double(to->second)});
    });
    auto answer = send_isolated_input_action(label, pid, window, drag, std::move(signal), cancel, foreground);
    *route_done = true;
    glide.join();
    return answer;
  };
  auto started_route = spawn_admitted_route(args, std::move(step), std::move(registry));
  if (auto* refusal = std::get_if<core::ToolResult>(&started_route)) co_return std::move(*refusal);
  auto& route = std::get<AdmittedRoute>(started_route);
  CancelOnExit on_exit{route.cancel};
  RouteAnswer answer = co_await std::move(route.answer);
  if (auto* failure = std::get_if<std::string>(&answer))
    co_return actions::action_outcome_from_route_error(route_error(*failure), 0);
  co_return actions::action_outcome_from_route_reply(std::get<LaneResult<Json>>(answer), foreground);
}

void place_agent_cursor(const std::string& name, std::pair<double, double> point) {
  if (name.empty()) return;
  pointer::move_agent_cursor_to(name, point);
}

kiv::Expected<std::vector<IsolatedInputAction>, std::string> plan_scroll_steps(
    std::optional<std::pair<double, double>> point, const std::string& direction, std::uint64_t amount, bool page) {
  if (amount < 1 || amount > 50) return kiv::unexpected(std::string("unsupported scroll amount"));
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right")
    return kiv::unexpected(std::string("unsupported scroll direction"));
  std::uint64_t total = page ? amount * 3 : amount;
  std::vector<IsolatedInputAction> steps;
  while (total > 0) {
    IsolatedInputAction step;
    step.kind = IsolatedInputAction::Kind::scroll;
    step.direction = direction;
    step.amount = std::min<std::uint64_t>(total, 100);
    if (point) {
      step.x = point->first;
      step.y = point->second;
    }
    total -= step.amount;
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::pair<std::int32_t, std::int32_t>> session_window_origin(std::uint64_t window) {
  const auto s = session::cached_wayland_session();
  if (s.native() && s.compositor == session::Compositor::hyprland) {
    if (auto c = compositor::hyprland_client_by_address(window)) return std::make_pair(c->x, c->y);
    return std::nullopt;
  }
  if (s.native()) return std::nullopt;
  if (auto r = x11::x11_window_position(window)) return std::make_pair(r->x, r->y);
  return std::nullopt;
}

Result<std::pair<std::int32_t, std::int32_t>> drag_point_to_global(std::uint64_t window, double x, double y) {
  std::pair<std::int32_t, std::int32_t> p{saturate_round(x), saturate_round(y)};
  // niri: the compositor's own layout places the window (one mapping for
  // every pointer route), and its refusals end the drag before admission.
  if (compositor::wayland_native_input_active()) return pointer::niri_window_point_to_global(window, p);
  if (auto origin = session_window_origin(window)) {
    p.first = saturating_add(p.first, origin->first);
    p.second = saturating_add(p.second, origin->second);
  }
  return p;
}

}  // namespace kiv::platform::lane
