#include "focus/compositor_kwin.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/service/kwin_capture_gate.hpp"
#include "compositor/kwin_window_management.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/interaction_lock.hpp"

namespace kiv::platform::focus {
namespace {

using compositor::kwin_id_registry;

bool kwin_capture_in_effect() {
  switch (core::kwin_capture_mode()) {
    case core::KwinCaptureMode::off:
      return false;
    case core::KwinCaptureMode::override_portal_deny:
      return true;
    case core::KwinCaptureMode::on:
      return !core::portal_denies_screenshots();
  }
  return false;
}

// The GetWindows reply on a thread of its own (the call has its own limit).
Expected<std::string, std::string> get_windows_on_helper_thread(const std::string& owner) {
  std::optional<Expected<std::string, std::string>> reply;
  bool failed = false;
  try {
    std::thread worker([&] {
      try {
        reply = compositor::kwin_helper_call(owner, "GetWindows");
      } catch (...) {
        failed = true;
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return unexpected(std::string("KWin helper call thread could not be started"));
  }
  if (failed || !reply) return unexpected(std::string("KWin helper call thread panicked"));
  if (!*reply) return unexpected("KWin helper GetWindows: " + reply->error());
  return std::move(**reply);
}

}  // namespace

bool kwin_window_id_live(std::uint64_t window) {
  if (window < compositor::kKwinIdBase) return false;
  auto entry = kwin_id_registry().entry(window);
  if (!entry || !*entry) return false;
  return kwin_capture_in_effect();
}

std::optional<std::string> bind_kwin_input(std::uint64_t window) {
  auto entry = kwin_id_registry().entry(window);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<std::string> kwin_foreground_route(std::uint64_t window) {
  if (!kwin_window_id_live(window)) return std::nullopt;
  if (auto helper = compositor::resolve_kwin_helper_owner(); helper && helper->version == 2 && bind_kwin_input(window))
    return std::nullopt;
  return kwin_input_binding_refusal(window);
}

Result<std::optional<std::uint64_t>> kwin_active_window() {
  auto helper = compositor::resolve_kwin_helper_owner();
  if (!helper || helper->version != 2) return fail("the Kiv KWin helper's input gate is not loaded");
  auto reply = get_windows_on_helper_thread(helper->owner);
  if (!reply) return fail(reply.error());
  const auto windows = nlohmann::json::parse(*reply, nullptr, false);
  if (!windows.is_array()) return std::optional<std::uint64_t>();
  for (const auto& window : windows) {
    if (!window.is_object()) return std::optional<std::uint64_t>();
    auto active = window.find("active");
    if (active == window.end() || *active != nlohmann::json(true)) continue;
    auto uuid = window.find("uuid");
    if (uuid == window.end() || !uuid->is_string()) return std::optional<std::uint64_t>();
    auto found = kwin_id_registry().find(uuid->get<std::string>());
    if (!found) return std::optional<std::uint64_t>();
    return *found;
  }
  return std::optional<std::uint64_t>();
}

Result<Done> kwin_activate_window(std::uint64_t window, std::optional<std::int32_t> pid) {
  auto entry = kwin_id_registry().entry(window);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail("KWin window was not enumerated in this connection");
  auto windows = compositor::kwin_plasma_windows();
  if (!windows) return fail(windows.error());
  const bool listed = std::any_of(windows->begin(), windows->end(), [&](const compositor::KwinPlasmaWindow& w) {
    return w.id == window && (!pid || (w.pid && *w.pid == *pid));
  });
  if (!listed)
    return fail(foreground_unavailable_error("window " + std::to_string(window) +
                                             " no longer exists or belongs to another process"));
  auto active = compositor::kwin_request_active(**entry);
  if (!active) {
    const char* what = active.error().bound ? "KWin did not confirm the window became active"
                                            : "KWin window management protocol unavailable";
    return fail(foreground_unavailable_error(std::string(what) + ": " + active.error().cause));
  }
  return Done{};
}

std::string bind_kwin_input_or_refuse(std::uint64_t window) {
  if (bind_kwin_input(window)) {
    if (auto helper = compositor::resolve_kwin_helper_owner(); helper && helper->version == 2)
      return kKwinNoLibeiRefusal;
  }
  return kwin_input_binding_refusal(window);
}

Result<Done> kwin_focus_for_input(std::uint64_t window, const std::function<Result<Done>()>& action) {
  (void)action;  // no path here binds input to one KWin window: it never runs
  auto lock = acquire_interaction_lock();
  if (!lock) return fail(lock.error());
  auto prior = kwin_active_window();
  if (!prior) return fail(prior.error());
  const std::string refusal = bind_kwin_input_or_refuse(window);
  std::optional<Error> restore;
  if (*prior && **prior != window) {
    if (auto back = kwin_activate_window(**prior, std::nullopt); !back) restore = back.error();
  }
  return combine_with_restore(fail(refusal), restore);
}

std::optional<compositor::KwinHelperWindow> kwin_helper_window_record(std::int32_t pid, std::uint64_t window) {
  if (pid < 0) return std::nullopt;
  auto helper = compositor::resolve_kwin_helper_owner();
  if (!helper || (helper->version != 1 && helper->version != 2)) return std::nullopt;
  auto windows = compositor::kwin_helper_windows(helper->owner);
  if (!windows) return std::nullopt;
  for (auto& record : *windows)
    if (record.pid == static_cast<std::uint32_t>(pid) && record.token == window) return std::move(record);
  return std::nullopt;
}

}  // namespace kiv::platform::focus
