#include "kiv/core/pipeline/arguments.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace kiv::core {

std::optional<std::string_view> canonical_key_alias(std::string_view name) {
  std::string normalised;
  normalised.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    normalised += c;
  }
  normalised = text::unicode_lower(normalised);
  struct Row {
    std::string_view from;
    std::string_view to;
  };
  static constexpr Row kTable[] = {
      {"pgdn", "pagedown"},         {"pgdown", "pagedown"},       {"pagedn", "pagedown"},
      {"pagedown", "pagedown"},     {"pgup", "pageup"},           {"pageup", "pageup"},
      {"arrowup", "up"},            {"uparrow", "up"},            {"arrowdown", "down"},
      {"downarrow", "down"},        {"arrowleft", "left"},        {"leftarrow", "left"},
      {"arrowright", "right"},      {"rightarrow", "right"},      {"fwddelete", "delete"},
      {"forwarddelete", "delete"},  {"deleteforward", "delete"},
  };
  for (const auto& row : kTable)
    if (row.from == normalised) return row.to;
  return std::nullopt;
}

namespace {
template <class Sep>
std::vector<std::string> split_on(std::string_view text, Sep is_sep, bool keep_empty) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t sep_len = i < text.size() ? is_sep(text, i) : 0;
    if (i == text.size() || sep_len > 0) {
      auto piece = text::trim(text.substr(start, i - start));
      if (keep_empty || !piece.empty()) out.emplace_back(piece);
      if (i == text.size()) break;
      i += sep_len;
      start = i;
    } else {
      ++i;
    }
  }
  return out;
}
std::size_t plus_sep(std::string_view t, std::size_t i) { return t[i] == '+' ? 1 : 0; }
std::size_t menu_sep(std::string_view t, std::size_t i) {
  if (t[i] == '>') return 1;
  if (t.substr(i, 3) == "\xE2\x86\x92") return 3;  // U+2192
  return 0;
}
}  // namespace

std::vector<std::string> split_key_chord(std::string_view text) { return split_on(text, plus_sep, false); }

std::optional<std::size_t> find_plus_sign(std::string_view text) {
  auto pos = text.find('+');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::vector<std::string> split_plus_pieces(std::string_view text) {
  auto pieces = split_on(text, plus_sep, true);
  return pieces;
}

std::vector<std::string> split_menu_path(std::string_view text) { return split_on(text, menu_sep, false); }

Expected<double, std::string> read_scroll_delta(const Json* value) {
  if (value == nullptr || value->is_null()) return 0.0;
  auto fail = [&] { return unexpected("dx/dy must be numbers, got " + to_text(*value)); };
  if (value->is_number()) {
    double v = value->get<double>();
    if (!std::isfinite(v)) return fail();
    return v;
  }
  if (value->is_string()) {
    auto t = text::trim(value->get_ref<const std::string&>());
    auto v = text::parse_f64(t);
    if (!v || !std::isfinite(*v)) return fail();
    return *v;
  }
  return fail();
}

void mark_desktop_coordinate_frame(Json& args) {
  if (!args.is_object()) return;
  swap_remove(args, "scope");
  set_member(args, "coordinate_frame", "desktop");
}

bool strip_namespace_text(Json& value, std::string_view text) {
  if (value.is_string()) {
    text::remove_all(value.get_ref<std::string&>(), text);
    return false;
  }
  if (value.is_array()) {
    bool collision = false;
    for (auto& e : value)
      if (strip_namespace_text(e, text)) collision = true;
    return collision;
  }
  if (!value.is_object()) return false;
  bool collision = false;
  Json rebuilt = Json::object();
  for (auto& [key, member] : value.items()) {
    if (strip_namespace_text(member, text)) collision = true;
    std::string k = key;
    text::remove_all(k, text);
    auto it = rebuilt.find(k);
    if (it != rebuilt.end()) {
      *it = std::move(member);
      collision = true;
    } else {
      rebuilt[k] = std::move(member);
    }
  }
  value = std::move(rebuilt);
  return collision;
}

bool is_absence_error_code(std::string_view code) {
  return code == "window_not_found" || code == "unexpected_state" || code == "app_not_found" ||
         code == "still_present" || code == "not_found";
}

void strip_internal_arguments(Json& args) {
  if (!args.is_object()) return;
  bool any = false;
  for (const auto& [key, v] : args.items())
    if (!key.empty() && key[0] == '_') any = true;
  if (!any) return;
  // Removal moves the last key into the freed place, as every removal does.
  for (std::size_t i = 0; i < args.size();) {
    // A removal rebuilds the object, so its members are looked up afresh.
    const auto& members = args.get_ref<const Json::object_t&>();
    const std::string& key = (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
    if (!key.empty() && key[0] == '_') {
      std::string copy = key;
      swap_remove(args, copy);
    } else {
      ++i;
    }
  }
}

void set_member(Json& object, std::string_view key, Json value) {
  auto it = object.find(key);
  if (it != object.end()) *it = std::move(value);
  else object[std::string(key)] = std::move(value);
}

}  // namespace kiv::core
