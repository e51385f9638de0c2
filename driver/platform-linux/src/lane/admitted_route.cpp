#include "lane/admitted_route.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "actions/route_outcome.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "drag/cursor_glide.hpp"
#include "drag/drag_tool_support.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/blocking.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/isolated_lane.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/window_point_global.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::lane {
namespace {

namespace asio = boost::asio;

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

// Waits for the route's blocking task. The wait honours the caller's
// cancellation (the tool call was cancelled, or a caller racing the route
// against its own deadline gave up): the cancel flag is set at once, and the
// wait goes on for the task, which the lane ends within one of its wait
// slices with `ActionCancelled` (nothing was sent) or an unknown delivery
// (an action was already out). So the caller learns what happened, and the
// session call has ended by the time it does.
template <class Job>
auto await_route_task(Job job, CancelFlag cancel) {
  auto initiate = [job = std::move(job), cancel](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
    auto answer = std::make_shared<std::optional<LaneResult<Json>>>();
    std::function<void()> blocking = [answer, job = std::move(job)]() mutable { answer->emplace(job()); };
    asio::co_spawn(executor, core::run_on_blocking_pool(std::move(blocking)),
                   [handler = std::move(handler), slot, answer](std::exception_ptr fault,
                                                                std::optional<std::string> failure) mutable {
                     if (slot.is_connected()) slot.clear();
                     RouteAnswer out = std::string("route task failed");
                     if (!fault && !failure && *answer) out = std::move(**answer);
                     else if (!fault && failure && !failure->empty()) out = *failure;
                     std::move(handler)(std::move(out));
                   });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(RouteAnswer)>(std::move(initiate),
                                                                                asio::use_awaitable);
}

core::Task<RouteAnswer> run_route(RouteStep step, std::shared_ptr<core::SessionCallLease> lease, CancelFlag cancel) {
  // Also when this wait is dropped without an answer.
  CancelOnExit on_exit{cancel};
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
  // Named before the co_await: g++ 12 destroys by-value temporaries of a
  // co_await expression twice.
  auto waiting = await_route_task(std::move(job), cancel);
  RouteAnswer answer = co_await std::move(waiting);
  co_return answer;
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

// Wakes the cursor's side when the lane's answer is in. One slot, so an
// answer that comes before the cursor waits for it is not lost.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

core::Task<RouteAnswer> reply_then_wake(core::Task<RouteAnswer> answer, std::shared_ptr<WakeChannel> replied) {
  RouteAnswer a = co_await std::move(answer);
  replied->try_send(boost::system::error_code{});
  co_return a;
}

core::Task<void> until_replied(std::shared_ptr<WakeChannel> replied) {
  boost::system::error_code ec;
  co_await replied->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

// True once the lane acknowledged the drag's start; false when it dropped
// the signal unfired (the drag never started). The wait runs on the
// blocking pool and ends with the route at the latest.
core::Task<bool> drag_started(std::shared_ptr<std::future<void>> started) {
  auto wait = [started] {
    try {
      started->get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  };
  auto fired = co_await tools::run_blocking<bool>(std::move(wait));
  co_return fired.value_or(false);
}

// The cursor's side of a lane drag: nothing until the drag started; then
// shown at the start and gliding to the end, dropped when the lane answers
// first.
core::Task<void> cursor_after_start(std::shared_ptr<std::future<void>> started,
                                    std::shared_ptr<std::atomic<bool>> fired, drag::CursorGlide glide,
                                    std::shared_ptr<WakeChannel> replied) {
  auto waiting = drag_started(std::move(started));
  const bool began = co_await std::move(waiting);
  if (!began) co_return;
  fired->store(true);
  place_agent_cursor(glide.key, glide.start);
  using namespace asio::experimental::awaitable_operators;
  auto gliding = drag::drag_cursor_glide(std::move(glide));
  auto answered = until_replied(std::move(replied));
  auto first = std::move(gliding) || std::move(answered);
  co_await std::move(first);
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
                                                    std::uint32_t pid, bool foreground, DragCursor cursor,
                                                    std::shared_ptr<core::SessionRegistry> registry) {
  // Both ends on the desktop, for the cursor only: the lane takes the
  // window-local points.
  auto place = [window, drag]() -> Result<std::pair<pointer::ScreenPoint, pointer::ScreenPoint>> {
    auto from = drag_point_to_global(window, drag.x.value_or(0), drag.y.value_or(0));
    if (!from) return kiv::unexpected(from.error());
    auto to = drag_point_to_global(window, drag.to_x, drag.to_y);
    if (!to) return kiv::unexpected(to.error());
    return std::make_pair(pointer::ScreenPoint{double(from->first), double(from->second)},
                          pointer::ScreenPoint{double(to->first), double(to->second)});
  };
  std::string place_failure;
  auto placed = co_await tools::run_blocking<Result<std::pair<pointer::ScreenPoint, pointer::ScreenPoint>>>(
      std::move(place), &place_failure);
  if (!placed) co_return drag::task_error_result(place_failure);
  if (!*placed) co_return drag::input_error_result(placed->error());
  const auto [start, end] = **placed;

  auto label = lane_session_arg(args);
  auto signal = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::future<void>>(signal->get_future());
  RouteStep step = [label, pid, window, drag, foreground,
                    signal = std::move(signal)](const CancelFlag& cancel) mutable {
    // The lane holds the only reference, so a signal it drops unfired wakes
    // the cursor's wait at once.
    auto completion = std::move(signal);
    return send_isolated_input_action(label, pid, window, drag, std::move(completion), cancel, foreground);
  };
  auto started_route = spawn_admitted_route(args, std::move(step), std::move(registry));
  if (auto* refusal = std::get_if<core::ToolResult>(&started_route)) {
    if (foreground) co_return actions::unsupported_operation_outcome("authenticated admitted lifecycle required");
    co_return std::move(*refusal);
  }
  auto& route = std::get<AdmittedRoute>(started_route);
  CancelOnExit on_exit{route.cancel};
  auto executor = co_await asio::this_coro::executor;
  auto replied = std::make_shared<WakeChannel>(executor, 1);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  drag::CursorGlide glide{std::move(cursor.key), start, end, drag.duration_ms, cursor.steps};
  auto reply = reply_then_wake(std::move(route.answer), replied);
  auto drawing = cursor_after_start(std::move(started), fired, std::move(glide), replied);
  using namespace asio::experimental::awaitable_operators;
  auto both = std::move(reply) && std::move(drawing);
  RouteAnswer answer = co_await std::move(both);
  if (auto* failure = std::get_if<std::string>(&answer)) {
    const std::uint32_t acknowledged = fired->load() ? 1 : 0;
    if (foreground) {
      auto unknown = dispatch_unknown_error(*failure, acknowledged);
      co_return actions::action_outcome_from_route_reply(kiv::unexpected(std::move(unknown)), true);
    }
    co_return actions::action_outcome_from_route_error(route_error(*failure), acknowledged);
  }
  co_return actions::action_outcome_from_route_reply(std::get<LaneResult<Json>>(answer), foreground);
}

void place_agent_cursor(const std::string& name, std::pair<double, double> point) {
  pointer::send_agent_cursor_update(name, pointer::PositionUpdate{point, std::nullopt});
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
  if (s.native()) {
    // Any other compositor: the session's own window list (Sway's tree, the
    // shell helper, the toplevel list) knows where the window is.
    for (const auto& w : tools::list_session_windows(std::nullopt)) {
      if (w.window_id == window) return std::make_pair(w.x, w.y);
    }
    return std::nullopt;
  }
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
