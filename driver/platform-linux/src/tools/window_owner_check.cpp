#include "tools/window_owner_check.hpp"

#include <nlohmann/json.hpp>

#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"

namespace kiv::platform::tools {
namespace {

// The refusal of `window`, which `owner` names another process's (or no
// provable process's) own. `omit_hint`, when given, ends the advice with
// what omitting window_id does.
core::ToolResult window_owner_refusal(std::string_view tool, std::uint32_t pid, std::uint64_t window,
                                      const Expected<std::uint32_t, std::string>& owner, std::string_view omit_hint) {
  const std::string whose = owner ? "belongs to pid " + std::to_string(*owner) + ", not pid " + std::to_string(pid)
                                  : "has no provable owner (" + owner.error() + ")";
  std::string text = std::string(tool) + ": window_id " + std::to_string(window) + " " + whose +
                     "; no input was sent. Pass the pid that owns the window (list_windows gives both)";
  text += omit_hint.empty() ? std::string(".") : ", or omit window_id to " + std::string(omit_hint) + ".";
  Json s = Json::object();
  s["code"] = "window_owner_pid_mismatch";
  s["effect"] = "refused";
  s["pid"] = pid;
  s["window_id"] = window;
  s["owner_pid"] = owner ? Json(*owner) : Json(nullptr);
  return core::with_structured_content(core::error_result_from_string(std::move(text)), std::move(s));
}

}  // namespace

core::Task<std::optional<core::ToolResult>> check_window_owner(std::string tool, std::uint32_t pid,
                                                               std::optional<std::uint64_t> window,
                                                               std::string omit_hint) {
  if (!window || pid == 0 || session::cached_wayland_session().native()) co_return std::nullopt;
  const std::uint64_t id = *window;
  std::string failure;
  auto owner_job = [id] { return x11_window_client_pid(id); };
  auto owner = co_await run_blocking<Expected<std::uint32_t, std::string>>(owner_job, &failure);
  if (!owner) co_return core::error_result_from_string("Task error: " + failure);
  co_return window_owner_decision(tool, pid, id, *owner, omit_hint);
}

std::optional<core::ToolResult> window_owner_decision(std::string_view tool, std::uint32_t pid, std::uint64_t window,
                                                      const Expected<std::uint32_t, std::string>& owner,
                                                      std::string_view omit_hint) {
  if (owner && *owner == pid) return std::nullopt;
  return window_owner_refusal(tool, pid, window, owner, omit_hint);
}

}  // namespace kiv::platform::tools
