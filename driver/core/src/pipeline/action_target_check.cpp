#include "kiv/core/pipeline/action_target_check.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/recording.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {

namespace {
std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

std::optional<ToolResult> apply_action_target(std::string_view tool, Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("target");
  if (it == args.end()) {
    auto scope = args.find("scope");
    if (scope != args.end() && scope->is_string() && *scope == "desktop" && (args.contains("pid") || args.contains("window_id")))
      mark_desktop_coordinate_frame(args);
    return std::nullopt;
  }
  Json target = std::move(*it);
  swap_remove(args, "target");
  if (!is_input_action_tool(tool)) return invalid_action_target_result(std::string(tool) + " does not accept a per-call target");
  if (args.contains("scope") || args.contains("pid") || args.contains("window_id"))
    return invalid_action_target_result("target cannot be combined with legacy scope, pid, or window_id fields");
  if (!target.is_object()) return invalid_action_target_result("target must be an object");
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return invalid_action_target_result("target.kind is required");
  if (*kind == "window") {
    std::optional<std::uint64_t> pid, wid;
    if (auto p = target.find("pid"); p != target.end()) pid = non_negative(*p);
    if (!pid || *pid == 0 || *pid > 4294967295ULL)
      return invalid_action_target_result("window target requires a positive 32-bit pid");
    if (auto w = target.find("window_id"); w != target.end()) wid = non_negative(*w);
    if (!wid || *wid == 0) return invalid_action_target_result("window target requires a positive window_id");
    if (target.size() != 3) return invalid_action_target_result("window target accepts only kind, pid, and window_id");
    set_member(args, "scope", "window");
    set_member(args, "pid", *pid);
    set_member(args, "window_id", *wid);
    return std::nullopt;
  }
  if (*kind == "desktop") {
    auto d = target.find("display_id");
    if (d == target.end() || !d->is_string() || d->get_ref<const std::string&>().empty())
      return invalid_action_target_result("desktop target requires display_id");
    if (target.size() != 2) return invalid_action_target_result("desktop target accepts only kind and display_id");
    if (*d != "primary") return invalid_action_target_result("this release supports only display_id='primary'");
    set_member(args, "scope", "desktop");
    return std::nullopt;
  }
  return invalid_action_target_result("target.kind must be window or desktop");
}

std::optional<ToolResult> desktop_background_refusal(std::string_view tool, const Json& args) {
  if ((tool != "click" && tool != "scroll") || !args.is_object()) return std::nullopt;
  auto scope = args.find("scope");
  auto dm = args.find("delivery_mode");
  if (scope == args.end() || !scope->is_string() || *scope != "desktop") return std::nullopt;
  if (dm == args.end() || !dm->is_string() || *dm != "background") return std::nullopt;
  std::string message = tool == "click"
                            ? "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets"
                            : "desktop scrolls require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets";
  Json base = Json::object();
  base["effect"] = "refused";
  return background_unavailable_result(message, message, base);
}

}  // namespace kiv::core
