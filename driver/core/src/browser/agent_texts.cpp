#include "kiv/core/browser/agent_texts.hpp"

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string single_line_clip(std::string_view text, std::size_t limit) {
  std::string copy(text);
  for (auto& c : copy)
    if (c == '\n') c = ' ';
  std::size_t chars = 0;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(copy[i]))) continue;
    if (chars == limit) return copy.substr(0, i) + "\xE2\x80\xA6";
    ++chars;
  }
  return copy;
}

std::string window_label(const WindowRef& window) {
  std::string out;
  if (window.app) out = *window.app + " ";
  out += "window " + std::to_string(window.window_id);
  if (window.title && !window.title->empty()) out += " \"" + single_line_clip(*window.title, 60) + "\"";
  return out;
}

Json window_ref_json(const WindowRef& window) {
  Json j = Json::object();
  j["pid"] = window.pid;
  j["window_id"] = window.window_id;
  j["app"] = window.app ? Json(*window.app) : Json(nullptr);
  j["title"] = window.title ? Json(*window.title) : Json(nullptr);
  return j;
}

ToolContent jpeg_image_content(std::string data) { return ToolContent::image_item(std::move(data), "image/jpeg"); }
ToolContent png_image_content(std::string data) { return ToolContent::image_item(std::move(data), "image/png"); }

std::optional<std::string> redact_text(const RedactionSet& secrets, std::string_view text) {
  std::string current(text);
  bool matched = false;
  for (const auto& secret : secrets) {
    if (secret.empty() || current.find(secret) == std::string::npos) continue;
    matched = true;
    std::string next;
    std::size_t at = 0;
    for (std::size_t hit; (hit = current.find(secret, at)) != std::string::npos; at = hit + secret.size()) {
      next.append(current, at, hit - at);
      next += kRedacted;
    }
    next.append(current, at, std::string::npos);
    current = std::move(next);
  }
  if (!matched) return std::nullopt;
  return current;
}

bool redact_json_secrets(const RedactionSet& secrets, Json& value) {
  if (secrets.empty()) return false;
  if (value.is_string()) {
    auto r = redact_text(secrets, value.get_ref<const std::string&>());
    if (!r) return false;
    value = std::move(*r);
    return true;
  }
  if (value.is_array()) {
    bool changed = false;
    for (auto& item : value) changed = redact_json_secrets(secrets, item) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  std::vector<std::string> keys;
  for (const auto& [k, _] : value.items()) keys.push_back(k);
  bool changed = false;
  for (const auto& key : keys) {
    if (!value.contains(key)) continue;
    Json member = value[key];
    swap_remove(value, key);
    changed = redact_json_secrets(secrets, member) || changed;
    auto renamed = redact_text(secrets, key);
    if (renamed) changed = true;
    value[renamed ? *renamed : key] = std::move(member);
  }
  return changed;
}

std::string describe_element_predicate(const Json& p) {
  if (!p.is_object()) return "element";
  std::string role = "element";
  if (auto r = p.find("role"); r != p.end() && r->is_string()) role = r->get<std::string>();
  std::string out = role;
  if (auto i = p.find("element_index"); i != p.end() && (i->is_number_unsigned() ||
                                                         (i->is_number_integer() && i->get<std::int64_t>() >= 0)))
    out = "[" + std::to_string(i->get<std::uint64_t>()) + "] " + role;
  std::optional<std::string> label;
  if (auto l = p.find("label"); l != p.end() && l->is_string()) {
    const auto& text = l->get_ref<const std::string&>();
    if (text.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
      label = text;
      out += " \"" + single_line_clip(text, 60) + "\"";
    }
  }
  if (auto v = p.find("value"); v != p.end() && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (!label || *label != text) out += " value=\"" + single_line_clip(text, 60) + "\"";
  }
  if (auto e = p.find("enabled"); e != p.end() && e->is_boolean() && !e->get<bool>()) out += " disabled";
  if (auto s = p.find("selected"); s != p.end() && s->is_boolean() && s->get<bool>()) out += " selected";
  return out;
}

Json bound_session_property() {
  Json j = Json::object();
  j["type"] = "string";
  j["description"] =
      "For multi-call work, prefer a short public session label and repeat it on every call that accepts it. This "
      "tool requires the label that owns its browser target, tab, and refs.";
  return j;
}

Json page_ref_property() {
  Json j = Json::object();
  j["type"] = "string";
  j["description"] =
      "Page element ref in the p<snapshot>:<index> namespace from get_browser_state. Refs are invalidated by "
      "navigation and by newer snapshots of the same tab.";
  return j;
}

}  // namespace kiv::core
