#include "focus/compositor_niri.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "compositor/niri.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/interaction_lock.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::focus {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

Result<nlohmann::json> request(const std::string& body, const std::string& key, Clock::time_point deadline) {
  return compositor::niri_request(body, key, deadline);
}

Result<Done> action(const nlohmann::json& act, Clock::time_point deadline) {
  nlohmann::json body = {{"Action", act}};
  auto r = request(body.dump(), "", deadline);
  if (!r) return fail(r.error());
  return Done{};
}

struct Focused {
  std::uint64_t id = 0;
  std::optional<std::int32_t> pid;
};

Result<std::optional<Focused>> focused_window(Clock::time_point deadline) {
  auto r = request("\"FocusedWindow\"", "FocusedWindow", deadline);
  if (!r) return fail(r.error());
  if (r->is_null()) return std::optional<Focused>();
  try {
    Focused f;
    f.id = r->at("id").get<std::uint64_t>();
    if (auto p = r->find("pid"); p != r->end() && !p->is_null()) f.pid = p->get<std::int32_t>();
    return std::optional<Focused>(f);
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri FocusedWindow reply: ") + e.what());
  }
}

Result<std::vector<NiriWorkspace>> workspaces(Clock::time_point deadline) {
  auto r = request("\"Workspaces\"", "Workspaces", deadline);
  if (!r) return fail(r.error());
  return parse_niri_workspaces(r->dump());
}

std::string text_of(const std::optional<Focused>& f) { return f ? std::to_string(f->id) : std::string("none"); }

// Polls FocusedWindow every 10 ms until (id, pid) is focused before the deadline.
Result<Done> confirm_focus(std::uint64_t id, std::optional<std::int32_t> pid, Clock::time_point deadline) {
  std::optional<Focused> last;
  for (;;) {
    auto f = focused_window(deadline);
    if (f) {
      last = *f;
      if (*f && (*f)->id == id && (!pid || (*f)->pid == pid) && Clock::now() < deadline) return Done{};
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 10ms));
  }
  return fail("niri did not confirm focus on window " + std::to_string(id) + " (focused: " + text_of(last) + ")");
}

bool all_active_back(const std::vector<NiriWorkspace>& prior, const std::vector<NiriWorkspace>& now,
                     const NiriWorkspace** missing) {
  for (const auto& p : prior) {
    if (!p.is_active) continue;
    for (const auto& n : now)
      if (n.id == p.id && !n.is_active) {
        *missing = &p;
        return false;
      }
  }
  return true;
}

const NiriWorkspace* first_focused(const std::vector<NiriWorkspace>& list) {
  for (const auto& w : list)
    if (w.is_focused) return &w;
  return nullptr;
}

}  // namespace

Result<std::vector<NiriWorkspace>> parse_niri_workspaces(const std::string& json) {
  try {
    auto list = nlohmann::json::parse(json);
    std::vector<NiriWorkspace> out;
    for (const auto& w : list) {
      NiriWorkspace ws;
      ws.id = w.at("id").get<std::uint64_t>();
      ws.is_active = w.value("is_active", false);
      ws.is_focused = w.value("is_focused", false);
      if (auto o = w.find("output"); o != w.end() && o->is_string()) ws.output = o->get<std::string>();
      if (auto a = w.find("active_window_id"); a != w.end() && !a->is_null()) ws.active_window_id = a->get<std::uint64_t>();
      out.push_back(std::move(ws));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri Workspaces reply: ") + e.what());
  }
}

Result<NiriFocusPlan> niri_prior_focus(std::int32_t pid, std::uint64_t window) {
  NiriFocusPlan plan;
  plan.pid = pid;
  plan.window = window;
  auto prior = focused_window(session::action_deadline_after(1s));
  if (!prior) return fail(as_refusal(prior.error()));
  if (*prior) plan.prior_window = std::make_pair((*prior)->id, (*prior)->pid);
  auto ws = workspaces(session::action_deadline_after(1s));
  if (!ws) return fail(as_refusal(ws.error()));
  plan.prior_workspaces = std::move(*ws);
  // The overview takes the keyboard: input would go there, not to the window.
  if (auto overview = request("\"OverviewState\"", "OverviewState", session::action_deadline_after(1s)); overview)
    if (overview->is_object() && overview->value("is_open", false))
      return fail(foreground_unavailable_error("the niri overview is open, so input would go to the overview instead "
                                               "of the window"));
  auto windows = request("\"Windows\"", "Windows", session::action_deadline_after(1s));
  if (!windows) return fail(as_refusal(windows.error()));
  const nlohmann::json* found = nullptr;
  for (const auto& w : *windows)
    if (w.is_object() && w.value("id", std::uint64_t{0}) == window) found = &w;
  if (found == nullptr) return fail(foreground_unavailable_error("niri window " + std::to_string(window) + " no longer exists"));
  std::optional<std::int32_t> owner;
  if (auto p = found->find("pid"); p != found->end() && p->is_number_integer()) owner = p->get<std::int32_t>();
  if (owner != pid)
    return fail(foreground_unavailable_error("niri window " + std::to_string(window) + " belongs to pid " +
                                             (owner ? std::to_string(*owner) : std::string("unknown")) + ", not pid " +
                                             std::to_string(pid)));
  if (auto ws_id = found->find("workspace_id"); ws_id != found->end() && ws_id->is_number_unsigned())
    plan.target_workspace = ws_id->get<std::uint64_t>();
  plan.already_focused = found->value("is_focused", false);
  return plan;
}

Result<Done> niri_focus_window(const NiriFocusPlan& plan) {
  auto focus_target = [&] { return action({{"FocusWindow", {{"id", plan.window}}}}, session::action_deadline_after(1s)); };
  if (auto r = session::input_send_gate(focus_target); !r) return fail(as_refusal(r.error()));
  if (auto r = confirm_focus(plan.window, plan.pid, session::action_deadline_after(500ms)); !r)
    return fail(as_refusal(r.error()));
  return Done{};
}

Result<Done> niri_focus_workspace(std::uint64_t workspace, Clock::time_point deadline) {
  if (auto r = action({{"FocusWorkspace", {{"reference", {{"Id", workspace}}}}}}, deadline); !r) return r;
  for (;;) {
    auto ws = workspaces(deadline);
    if (ws) {
      for (const auto& w : *ws)
        if (w.id == workspace && w.is_focused && Clock::now() < deadline) return Done{};
    } else if (ws.error().message().find("timed out") == std::string::npos) {
      return fail(ws.error());
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 10ms));
  }
  return fail("niri did not confirm focus on workspace " + std::to_string(workspace));
}

Result<Done> niri_restore_focus(const NiriFocusPlan& plan, Clock::time_point deadline) {
  auto now_focused = focused_window(deadline);
  if (!now_focused) return fail(now_focused.error());
  auto now_ws = workspaces(deadline);
  if (!now_ws) return fail(now_ws.error());
  const bool same_ws = *now_ws == plan.prior_workspaces;
  const auto prior_id = plan.prior_window ? std::optional<std::uint64_t>(plan.prior_window->first) : std::nullopt;
  const auto focused_id = *now_focused ? std::optional<std::uint64_t>((*now_focused)->id) : std::nullopt;
  if (same_ws && focused_id == prior_id) return Done{};
  // The person moved on meanwhile: leave their new focus alone.
  if (focused_id && focused_id != prior_id && *focused_id != plan.window) return Done{};
  const auto* cur = first_focused(*now_ws);
  const auto* was = first_focused(plan.prior_workspaces);
  if (cur && !(was && was->id == cur->id) && !(plan.target_workspace && cur->id == *plan.target_workspace))
    return Done{};
  // The target workspace's active window as it was.
  if (plan.target_workspace) {
    for (const auto& p : plan.prior_workspaces) {
      if (p.id != *plan.target_workspace || !p.active_window_id) continue;
      const auto w = *p.active_window_id;
      if (w != plan.window && (!prior_id || w != *prior_id))
        if (auto r = action({{"FocusWindow", {{"id", w}}}}, deadline); !r)
          return fail("niri could not restore active window " + std::to_string(w) + ": " + r.error().message());
    }
  }
  auto fresh = workspaces(deadline);
  if (!fresh) return fail(fresh.error());
  for (const auto& p : plan.prior_workspaces) {
    if (!p.is_active || p.is_focused) continue;
    for (const auto& n : *fresh)
      if (n.id == p.id && !n.is_active)
        if (auto r = action({{"FocusWorkspace", {{"reference", {{"Id", p.id}}}}}}, deadline); !r)
          return fail("niri could not restore workspace " + std::to_string(p.id) + ": " + r.error().message());
  }
  if (plan.prior_window) {
    auto r = action({{"FocusWindow", {{"id", plan.prior_window->first}}}}, deadline);
    if (r) r = confirm_focus(plan.prior_window->first, plan.prior_window->second, deadline);
    if (!r)
      return fail("niri could not restore prior window " + std::to_string(plan.prior_window->first) + ": " +
                  r.error().message());
  } else if (was) {
    if (auto r = niri_focus_workspace(was->id, deadline); !r)
      return fail("niri could not restore prior workspace " + std::to_string(was->id) + ": " + r.error().message());
  }
  const NiriWorkspace* missing = nullptr;
  for (;;) {
    auto ws = workspaces(deadline);
    if (ws) {
      missing = nullptr;
      if (all_active_back(plan.prior_workspaces, *ws, &missing) && Clock::now() < deadline) return Done{};
    } else if (ws.error().message().find("timed out") == std::string::npos) {
      return fail(ws.error());
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 10ms));
  }
  if (missing)
    return fail("niri did not restore workspace " + std::to_string(missing->id) + " on output " +
                missing->output.value_or("unknown"));
  return fail("niri did not confirm the workspace restore within the cleanup budget");
}

Result<Done> niri_foreground_route(const ForegroundTarget& target, const std::function<Result<Done>()>& act) {
  auto lock = acquire_interaction_lock();
  if (!lock) return fail(lock.error());
  auto plan = niri_prior_focus(target.pid, target.window);
  if (!plan) return fail(plan.error());
  auto compositor_form = [&] { return run_compositor_action(target.window, act); };
  if (plan->already_focused) return compositor_form();
  Result<Done> result = Done{};
  if (auto focused = niri_focus_window(*plan); focused) result = compositor_form();
  else result = fail(focused.error());
  std::optional<Error> restore;
  if (auto back = niri_restore_focus(*plan, Clock::now() + 500ms); !back) restore = back.error();
  return combine_with_restore(std::move(result), restore);
}

}  // namespace kiv::platform::focus
