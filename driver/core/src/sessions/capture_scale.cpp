#include "kiv/core/sessions/capture_scale.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {
namespace {

std::optional<double> number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

void DesktopCaptureScaleTable::record_desktop_capture_scale(const Json& args, const Json* structured) {
  if (!args.is_object()) return;
  auto id = args.find("_session_id");
  if (id == args.end() || !id->is_string()) return;
  std::optional<DesktopScale> scale;
  if (structured && structured->is_object()) {
    auto w = number_member(*structured, "screenshot_width");
    auto ow = number_member(*structured, "screenshot_original_width");
    auto h = number_member(*structured, "screenshot_height");
    auto oh = number_member(*structured, "screenshot_original_height");
    if (w && ow && h && oh && *w > 0 && *ow > 0 && *h > 0 && *oh > 0) scale = DesktopScale{*ow / *w, *oh / *h};
  }
  const auto& key = id->get_ref<const std::string&>();
  std::lock_guard lock(mu_);
  if (scale && !(scale->scale_x == 1.0 && scale->scale_y == 1.0)) scales_.insert_or_assign(key, *scale);
  else if (auto it = scales_.find(key); it != scales_.end()) scales_.erase(it);
}

void DesktopCaptureScaleTable::forget_desktop_capture_scale(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = scales_.find(session_id); it != scales_.end()) scales_.erase(it);
}

std::optional<DesktopScale> DesktopCaptureScaleTable::scale_of(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = scales_.find(session_id);
  if (it == scales_.end()) return std::nullopt;
  return it->second;
}

void DesktopCaptureScaleTable::scale_desktop_capture_coordinates(Json& args) {
  if (!args.is_object()) return;
  auto is_desktop = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == "desktop";
  };
  if (!is_desktop("scope") && !is_desktop("coordinate_frame")) return;
  if (args.contains("capture_id")) return;
  auto id = args.find("_session_id");
  if (id == args.end() || !id->is_string()) return;
  auto scale = scale_of(id->get_ref<const std::string&>());
  if (!scale) return;
  auto rescale = [&](const char* key, double ratio) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return;
    double v = it->get<double>() * ratio;
    *it = std::isfinite(v) ? Json(v) : Json(nullptr);
  };
  for (const char* key : {"x", "from_x", "to_x"}) rescale(key, scale->scale_x);
  for (const char* key : {"y", "from_y", "to_y"}) rescale(key, scale->scale_y);
}

std::shared_ptr<DesktopCaptureScaleTable> process_desktop_capture_scale() {
  static const auto table = std::make_shared<DesktopCaptureScaleTable>();
  return table;
}

void purge_namespace_sessions(SessionRegistry& registry, std::string_view prefix) {
  registry.purge_ended_with_prefix(prefix);
  forget_capture_policies_with_prefix(prefix);
}

}  // namespace kiv::core
