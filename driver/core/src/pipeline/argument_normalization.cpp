#include "kiv/core/pipeline/argument_normalization.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/authorization_inputs.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

void collect_types(const Json& schema, std::vector<std::string>& out) {
  auto t = schema.find("type");
  if (t == schema.end()) return;
  if (t->is_string()) {
    out.push_back(t->get<std::string>());
  } else if (t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

std::vector<std::string> declared_types(const Json& prop) {
  std::vector<std::string> types;
  collect_types(prop, types);
  for (const char* key : {"anyOf", "oneOf"}) {
    auto it = prop.find(key);
    if (it == prop.end() || !it->is_array()) continue;
    for (const auto& member : *it)
      if (member.is_object()) collect_types(member, types);
  }
  return types;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }


// Takes a member out (the last key moves into its place) and returns it.
std::optional<Json> take(Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  Json v = std::move(*it);
  swap_remove(args, key);
  return v;
}

void normalize_zoom(Json& args) {
  for (const char* key : {"x1", "y1", "x2", "y2", "x", "y", "width", "height", "w", "h"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    auto v = text::parse_f64(text::trim(it->get_ref<const std::string&>()));
    if (!v) continue;
    *it = std::isfinite(*v) ? Json(*v) : Json(nullptr);
  }
  if (!args.contains("width") && args.contains("w")) set_member(args, "width", *take(args, "w"));
  if (!args.contains("height") && args.contains("h")) set_member(args, "height", *take(args, "h"));
  auto convert = [&](const char* origin, const char* extent, const char* c1, const char* c2) {
    auto o = args.find(origin);
    auto e = args.find(extent);
    if (o == args.end() || e == args.end() || !o->is_number() || !e->is_number()) return;
    double ov = o->get<double>();
    double ev = e->get<double>();
    swap_remove(args, origin);
    swap_remove(args, extent);
    double sum = ov + ev;
    set_member(args, c1, Json(ov));
    set_member(args, c2, std::isfinite(sum) ? Json(sum) : Json(nullptr));
  };
  auto has_y_corner = [&] { return args.contains("y1") || args.contains("y2"); };
  if (args.contains("x1") || args.contains("x2")) {
    if (has_y_corner()) return;
    convert("y", "height", "y1", "y2");
    return;
  }
  convert("x", "width", "x1", "x2");
  if (has_y_corner()) return;
  convert("y", "height", "y1", "y2");
}

void normalize_hotkey(Json& args) {
  auto keys = args.find("keys");
  if (keys == args.end()) return;
  if (keys->is_string()) {
    Json arr = Json::array();
    for (auto& piece : split_key_chord(keys->get_ref<const std::string&>())) arr.push_back(std::move(piece));
    *keys = std::move(arr);
  }
  if (keys->is_array()) {
    for (auto& e : *keys) {
      if (!e.is_string()) continue;
      if (auto alias = canonical_key_alias(e.get_ref<const std::string&>())) e = std::string(*alias);
    }
  }
}

void normalize_press_key(Json& args) {
  auto key = args.find("key");
  if (key == args.end() || !key->is_string()) return;
  std::string k(text::trim(key->get_ref<const std::string&>()));
  if (k.size() >= 2 && find_plus_sign(k) && k.back() != '+') {
    auto pieces = split_plus_pieces(k);
    bool any_empty = std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p.empty(); });
    if (!any_empty) {
      Json mods = Json::array();
      auto existing = args.find("modifiers");
      if (existing != args.end() && existing->is_array()) mods = *existing;
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        bool present = std::any_of(mods.begin(), mods.end(),
                                   [&](const Json& m) { return m.is_string() && m.get_ref<const std::string&>() == pieces[i]; });
        if (!present) mods.push_back(pieces[i]);
      }
      set_member(args, "modifiers", std::move(mods));
      k = pieces.back();
    }
  }
  if (auto alias = canonical_key_alias(k)) k = std::string(*alias);
  set_member(args, "key", k);
}

void normalize_invoke_menu(Json& args) {
  if (!args.contains("path")) {
    for (const char* key : {"menu_path", "menu", "items"}) {
      if (auto v = take(args, key)) {
        set_member(args, "path", std::move(*v));
        break;
      }
    }
  }
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return;
  const std::string& s = path->get_ref<const std::string&>();
  std::vector<std::string> pieces;
  bool read = false;
  auto first = s.find_first_not_of(" \t\n\r");
  if (first != std::string::npos && s[first] == '[') {
    if (auto parsed = parse_json(s); parsed && parsed->is_array()) {
      read = std::all_of(parsed->begin(), parsed->end(), [](const Json& e) { return e.is_string(); });
      if (read)
        for (const auto& e : *parsed) pieces.push_back(e.get<std::string>());
    }
  }
  if (!read) pieces = split_menu_path(s);
  if (pieces.empty()) return;
  Json arr = Json::array();
  for (auto& p : pieces) arr.push_back(std::move(p));
  *path = std::move(arr);
}

std::optional<std::string> normalize_scroll(Json& args) {
  if (!args.contains("dx") && !args.contains("dy")) return std::nullopt;
  auto dx_value = take(args, "dx");
  auto dx = read_scroll_delta(dx_value ? &*dx_value : nullptr);
  if (!dx) return dx.error();
  auto dy_value = take(args, "dy");
  auto dy = read_scroll_delta(dy_value ? &*dy_value : nullptr);
  if (!dy) return dy.error();
  if (args.contains("direction")) return std::nullopt;
  if (*dx != 0 && *dy != 0) {
    return "scroll moves along one axis per call, got dx=" + text::shortest_number(*dx) +
           " and dy=" + text::shortest_number(*dy) +
           ". Pass only dx or dy (or direction and amount), or use two scroll steps in run_steps.";
  }
  if (*dx == 0 && *dy == 0) {
    return std::string(
        "dx and dy are both 0, so there is nothing to scroll. Pass direction (up, down, left or right) and amount "
        "(wheel notches). To hover without scrolling, use move_cursor.");
  }
  const char* direction = *dx > 0 ? "right" : *dx < 0 ? "left" : *dy > 0 ? "down" : "up";
  double m = std::fabs(*dx != 0 ? *dx : *dy);
  double notches = m <= 50 ? m : m / 100;
  notches = std::round(notches);  // half away from zero
  notches = std::clamp(notches, 1.0, 50.0);
  set_member(args, "direction", direction);
  if (!args.contains("amount")) set_member(args, "amount", static_cast<std::uint64_t>(notches));
  return std::nullopt;
}

std::optional<std::string> normalize_set_config(Json& args) {
  auto key = take(args, "key");
  auto value = take(args, "value");
  if (!key && !value) return std::nullopt;
  if (value && !key) return std::string("value requires an exact key");
  if (!key->is_string() || !value) return std::string("key requires an exact value");
  const std::string& k = key->get_ref<const std::string&>();
  if ((!k.empty() && k[0] == '_') || k == "session" || k == "value" || k == "key") return "key '" + k + "' is reserved";
  set_member(args, k, std::move(*value));
  return std::nullopt;
}

}  // namespace

void coerce_string_arguments(const Json& input_schema, Json& args) {
  if (!input_schema.is_object() || !args.is_object()) return;
  auto props = input_schema.find("properties");
  if (props == input_schema.end() || !props->is_object()) return;
  for (auto& [name, value] : args.items()) {
    if (!value.is_string()) continue;
    auto prop = props->find(name);
    if (prop == props->end() || !prop->is_object()) continue;
    auto types = declared_types(*prop);
    if (types.empty() || has(types, "string")) continue;
    auto t = text::trim(value.get_ref<const std::string&>());
    if (has(types, "boolean")) {
      if (text::equals_ignore_ascii_case(t, "true")) {
        value = true;
        continue;
      }
      if (text::equals_ignore_ascii_case(t, "false")) {
        value = false;
        continue;
      }
    }
    if (has(types, "integer")) {
      if (auto i = text::parse_i64(t)) value = *i;
      else if (auto u = text::parse_u64(t)) value = *u;
      continue;
    }
    if (has(types, "number")) {
      if (auto d = text::parse_f64(t); d && std::isfinite(*d)) value = *d;
    }
  }
}

void normalize_delivery_mode(const ToolDescriptor& definition, Json& args) {
  if (!args.is_object()) return;
  const Json& schema = definition.input_schema.get();
  if (!schema.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  auto dm = props->find("delivery_mode");
  if (dm == props->end() || !dm->is_object()) return;
  const char* source = args.contains("delivery_mode") ? "delivery_mode" : args.contains("dispatch") ? "dispatch" : nullptr;
  if (source == nullptr) return;
  const Json& v = args[source];
  bool foreground = v.is_string() && text::equals_ignore_ascii_case(v.get_ref<const std::string&>(), "foreground");
  swap_remove(args, "dispatch");
  set_member(args, "delivery_mode", foreground ? "foreground" : "background");
}

std::optional<std::string> normalize_tool_arguments(std::string_view tool, Json& args) {
  if (!args.is_object()) return std::nullopt;
  if (tool == "set_value") {
    auto v = args.find("value");
    if (v != args.end() && v->is_number()) *v = to_text(*v);
    return std::nullopt;
  }
  if (tool == "zoom") {
    normalize_zoom(args);
    return std::nullopt;
  }
  if (tool == "hotkey") {
    normalize_hotkey(args);
    return std::nullopt;
  }
  if (tool == "press_key") {
    normalize_press_key(args);
    return std::nullopt;
  }
  if (tool == "invoke_menu") {
    normalize_invoke_menu(args);
    return std::nullopt;
  }
  if (tool == "scroll") return normalize_scroll(args);
  if (tool == "set_config") return normalize_set_config(args);
  return std::nullopt;
}

std::optional<std::string> unknown_arguments_message(std::string_view tool, const ToolDescriptor& definition,
                                                     const Json& args) {
  if (!args.is_object()) return std::nullopt;
  Json schema = add_shared_input_properties(tool, definition.input_schema.get());
  if (!schema.is_object()) return std::nullopt;
  auto additional = schema.find("additionalProperties");
  if (additional == schema.end() || !additional->is_boolean() || additional->get<bool>()) return std::nullopt;
  auto props = schema.find("properties");
  bool have_props = props != schema.end() && props->is_object();
  std::vector<std::string> unknown;
  for (const auto& [name, v] : args.items())
    if (!have_props || !props->contains(name)) unknown.push_back(name);
  if (unknown.empty()) return std::nullopt;
  std::string accepted;
  if (have_props) {
    for (const auto& [name, v] : props->items()) {
      if (name == "session") continue;
      if (!accepted.empty()) accepted += ", ";
      accepted += name;
    }
  }
  std::string names;
  for (const auto& n : unknown) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  static constexpr std::string_view kHintTools[] = {"click",  "right_click", "double_click", "drag",      "scroll",
                                                    "hotkey", "type_text",   "press_key",    "set_value", "move_cursor"};
  bool hint_tool = std::find(std::begin(kHintTools), std::end(kHintTools), tool) != std::end(kHintTools);
  bool all_selectors = std::all_of(unknown.begin(), unknown.end(), [](const std::string& n) {
    return n == "role" || n == "name" || n == "app" || n == "window" || n == "nth" || n == "label";
  });
  std::string hint;
  if (hint_tool && all_selectors) {
    hint = ". To target by role/name/app/window, send the same arguments as one run_steps step: run_steps "
           "{\"steps\":[{\"" +
           std::string(tool) + "\": {...}}]}";
  }
  return std::string(unknown.size() == 1 ? "argument" : "arguments") + " " + names + "; accepted: " + accepted + hint;
}

}  // namespace kiv::core
