#include "kiv/core/sessions/tool_args.hpp"

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"

#include "kiv/core/pipeline/overlay_activity.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

using contract::describe_value;
using contract::invalid_type;
using contract::invalid_value;
using contract::missing_field;
using contract::unknown_variant;

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

template <class T>
ReadResult<T> read_record(const Json& value) {
  return contract::read<T>(value);
}

template <class E>
ReadResult<E> read_word(const Json& value) {
  std::size_t index = 0;
  if (auto err = contract::read_enum_word(contract::enum_desc<E>(), value, index)) return unexpected(std::move(*err));
  return static_cast<E>(index);
}

// `pid`: an integer from 0 to 2^32 - 1.
contract::ReadError read_pid(const Json& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return invalid_value(v, "u32");
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return invalid_value(v, "u32");
  return invalid_type(v, "u32");
}

// `window_id`: an integer from 0 to 2^64 - 1.
contract::ReadError read_window_id(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) return invalid_value(v, "u64");
  return invalid_type(v, "u64");
}

contract::ReadError read_display_id(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

enum class TargetKind { window, desktop };

ReadResult<TargetKind> read_kind(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "window") return TargetKind::window;
  if (s == "desktop") return TargetKind::desktop;
  return unexpected(unknown_variant(s, {"window", "desktop"}));
}

}  // namespace

// ---- Cursor options ----

ReadResult<contract::CursorThemeSelection> deserialize_cursor_theme_selection(const Json& value) {
  return read_record<contract::CursorThemeSelection>(value);
}

ReadResult<contract::CursorMotionSelection> deserialize_cursor_motion_selection(const Json& value) {
  return read_record<contract::CursorMotionSelection>(value);
}

ReadResult<contract::CursorBadgeSelection> deserialize_cursor_badge_selection(const Json& value) {
  return read_record<contract::CursorBadgeSelection>(value);
}

ReadResult<std::optional<contract::CursorMotionEffects>> deserialize_cursor_motion_effects(const Json& value) {
  if (value.is_null()) return std::optional<contract::CursorMotionEffects>{};
  auto r = read_record<contract::CursorMotionEffects>(value);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<contract::CursorMotionEffects>{std::move(*r)};
}

ReadResult<contract::CursorEffectSetting> deserialize_cursor_effect_setting(const Json& value) {
  using S = contract::CursorEffectSetting;
  if (value.is_null()) return S::default_;
  if (value.is_boolean()) return value.get<bool>() ? S::on : S::off;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "on" || s == "true") return S::on;
    if (s == "off" || s == "false") return S::off;
    if (s == "default") return S::default_;
  }
  return unexpected("expected on, off or default, got " + to_text(value));
}

ReadResult<std::optional<contract::CursorMotionStyle>> deserialize_cursor_motion_style(const Json& value) {
  if (value.is_null()) return std::optional<contract::CursorMotionStyle>{};
  contract::CursorMotionStyle style{};
  if (auto err = contract::Codec<contract::CursorMotionStyle, void>::read(value, style))
    return unexpected(std::move(*err));
  return std::optional<contract::CursorMotionStyle>{style};
}

ReadResult<std::optional<contract::CursorMotionTiming>> deserialize_cursor_motion_timing(const Json& value) {
  if (value.is_null()) return std::optional<contract::CursorMotionTiming>{};
  auto r = read_word<contract::CursorMotionTiming>(value);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<contract::CursorMotionTiming>{*r};
}

ReadResult<contract::CursorReducedMotion> deserialize_cursor_reduced_motion(const Json& value) {
  return read_word<contract::CursorReducedMotion>(value);
}

void install_cursor_option_readers() {
  CursorOptionReaders readers;
  readers.theme = [](const Json& v) -> std::optional<Json> {
    auto r = deserialize_cursor_theme_selection(v);
    if (!r) return std::nullopt;
    return contract::to_json(*r);
  };
  readers.motion = [](const Json& v) -> std::optional<Json> {
    auto r = deserialize_cursor_motion_selection(v);
    if (!r) return std::nullopt;
    return contract::to_json(*r);
  };
  readers.badge = [](const Json& v) -> std::optional<Json> {
    auto r = deserialize_cursor_badge_selection(v);
    if (!r || !r->show_session_label) return std::nullopt;
    return contract::to_json(*r);
  };
  set_cursor_option_readers(std::move(readers));
}

// ---- Per-call target and desktop scope ----

ReadResult<std::optional<contract::ActionTarget>> deserialize_action_target(const Json& value) {
  using Out = std::optional<contract::ActionTarget>;
  if (value.is_null()) return Out{};
  if (value.is_object()) {
    auto k = value.find("kind");
    if (k == value.end()) return unexpected(missing_field("kind"));
    auto kind = read_kind(*k);
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == TargetKind::window) {
      std::optional<std::uint32_t> pid;
      std::optional<std::uint64_t> window_id;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "pid") {
          std::uint32_t v = 0;
          if (auto err = read_pid(it.value(), v)) return unexpected(std::move(*err));
          pid = v;
        } else if (it.key() == "window_id") {
          std::uint64_t v = 0;
          if (auto err = read_window_id(it.value(), v)) return unexpected(std::move(*err));
          window_id = v;
        }
      }
      if (!pid) return unexpected(missing_field("pid"));
      if (!window_id) return unexpected(missing_field("window_id"));
      return Out{contract::ActionTarget::window(*pid, *window_id)};
    }
    std::optional<std::string> display_id;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "display_id") continue;
      std::string v;
      if (auto err = read_display_id(it.value(), v)) return unexpected(std::move(*err));
      display_id = std::move(v);
    }
    if (!display_id) return unexpected(missing_field("display_id"));
    return Out{contract::ActionTarget::desktop(std::move(*display_id))};
  }
  if (value.is_array()) {
    if (value.empty()) return unexpected(missing_field("kind"));
    auto kind = read_kind(value[0]);
    if (!kind) return unexpected(std::move(kind).error());
    const std::size_t fields = value.size() - 1;
    if (*kind == TargetKind::window) {
      std::uint32_t pid = 0;
      std::uint64_t window_id = 0;
      if (fields < 1) return unexpected(invalid_length(0, "struct variant ActionTarget::Window with 2 elements"));
      if (auto err = read_pid(value[1], pid)) return unexpected(std::move(*err));
      if (fields < 2) return unexpected(invalid_length(1, "struct variant ActionTarget::Window with 2 elements"));
      if (auto err = read_window_id(value[2], window_id)) return unexpected(std::move(*err));
      if (fields > 2) return unexpected(invalid_length(fields, "2 elements in sequence"));
      return Out{contract::ActionTarget::window(pid, window_id)};
    }
    std::string display_id;
    if (fields < 1) return unexpected(invalid_length(0, "struct variant ActionTarget::Desktop with 1 element"));
    if (auto err = read_display_id(value[1], display_id)) return unexpected(std::move(*err));
    if (fields > 1) return unexpected(invalid_length(fields, "1 element in sequence"));
    return Out{contract::ActionTarget::desktop(std::move(display_id))};
  }
  return unexpected(invalid_type(value, "internally tagged enum ActionTarget"));
}

ReadResult<std::optional<contract::DesktopScope>> deserialize_desktop_scope(const Json& value) {
  if (value.is_null()) return std::optional<contract::DesktopScope>{};
  auto r = read_word<contract::DesktopScope>(value);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<contract::DesktopScope>{*r};
}

// ---- Key lists ----

std::vector<std::string> split_trimmed_pieces(std::string_view text_in, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text_in.size()) {
    std::size_t end = text_in.find(separator, start);
    if (end == std::string_view::npos) end = text_in.size();
    auto piece = text::trim(text_in.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> parse_key_list(const Json* value) {
  if (!value) return {};
  if (value->is_string()) return split_trimmed_pieces(value->get_ref<const std::string&>(), '+');
  std::vector<std::string> out;
  if (value->is_array())
    for (const auto& e : *value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// ---- Contract-filtered input ----

Json contract_filtered_arguments(std::string_view tool, const Json& args) {
  const auto* entry = contract::find_tool_contract(tool);
  if (!entry) contract::contract_fatal("typed tool input is indexed in the published contract");
  if (!args.is_object()) return args;
  const Json& schema = entry->input_schema.get();
  const Json* properties = nullptr;
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) properties = &*p;
  Json out = Json::object();
  for (auto it = args.begin(); it != args.end(); ++it)
    if (properties && properties->contains(it.key())) out[it.key()] = it.value();
  return out;
}

}  // namespace kiv::core
