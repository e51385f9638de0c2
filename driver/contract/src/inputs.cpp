#include "kiv/contract/inputs.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

constexpr std::string_view kWindowKind = "window";
constexpr std::string_view kDesktopKind = "desktop";

// Reads the named fields of the selected target variant, skipping every other
// key (the other variant's fields included). `read` gets the field's index.
template <std::size_t N, class ReadField>
ReadError read_variant_fields(const Json& json, const std::array<std::string_view, N>& keys, ReadField read) {
  std::array<bool, N> seen{};
  for (const auto& [key, v] : json.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      if (auto err = read(i, v)) return err;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return missing_field(keys[i]);
  return std::nullopt;
}

Json build_action_target_schema() {
  Json s = Json::object();
  s["type"] = "object";
  s["description"] = kActionTargetDoc;
  s["required"] = Json::array({"kind"});
  Json props = Json::object();
  props["kind"] = Json{{"type", "string"}, {"enum", Json::array({kWindowKind, kDesktopKind})}};
  props["pid"] = Json{{"type", "integer"}, {"minimum", 0}};
  props["window_id"] = Json{{"type", "integer"}, {"minimum", 0}};
  props["display_id"] = Json{{"type", "string"}};
  s["properties"] = std::move(props);
  return s;
}

bool is_positive_integer(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n >= 1 && n <= max;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= 1 && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

// A chord has at least two keys.
Json hotkey_keys_schema(SchemaGen&) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"minItems", 2}};
}

constexpr const char kMoveCursorXDoc[] =
    "Destination X: window-local screenshot pixels for a window target, native\n"
    "get_desktop_state screenshot pixels for the desktop.";
constexpr const char kMoveCursorYDoc[] = "Destination Y, in the same space as `x`.";

constexpr const char kScrollDeliveryDoc[] =
    "`background` keeps the user's pointer and focus; `foreground` may use the real pointer.\n"
    "A desktop target scrolls with the real pointer, so it refuses `background` with\n"
    "`background_unavailable`; pass `foreground` there, as for a desktop click.";

constexpr const char kInvokeMenuDoc[] =
    "Exact, immediate-child application menu path to resolve and invoke through\n"
    "the operating system's accessibility API. Path labels are matched after\n"
    "trimming surrounding whitespace and otherwise remain case-sensitive. On\n"
    "macOS, three periods in a label also match the ellipsis character that\n"
    "native menu titles use (`Save As...` finds `Save As\u2026`).";
constexpr const char kInvokeMenuPidDoc[] = "Process ID of the application that owns the menu.";
constexpr const char kInvokeMenuWindowDoc[] = "Window ID from list_windows whose menu is invoked.";
constexpr const char kInvokeMenuPathDoc[] =
    "Menu labels from the top-level menu to the item, e.g. `[\"File\", \"Save As...\"]`\n"
    "(1 to 16 labels).";
constexpr const char kInvokeMenuDeliveryDoc[] =
    "`background` (default) never takes the user's keyboard or pointer and refuses with\n"
    "`background_unavailable` when the item can only be reached by opening a menu. `foreground`\n"
    "is the explicit escalation that may activate the window and open menus. Linux honors it;\n"
    "macOS and Windows accept it and keep their existing menu behavior.";

constexpr const char kFramePidDoc[] = "Process ID that owns the window.";
constexpr const char kFrameWindowDoc[] = "Window ID from list_windows.";
constexpr const char kFrameXDoc[] = "New left edge in the desktop coordinate space reported by list_windows.";
constexpr const char kFrameYDoc[] = "New top edge in the desktop coordinate space reported by list_windows.";
constexpr const char kFrameWidthDoc[] = "New width, in the same units as list_windows bounds.";
constexpr const char kFrameHeightDoc[] = "New height, in the same units as list_windows bounds.";

constexpr const char kIncludeTextDoc[] =
    "Return plain-text clipboard content in addition to the available types.\n"
    "Clipboard content is privacy-sensitive and is never retained in telemetry.";
constexpr const char kClipboardTextDoc[] = "Plain text to place on the clipboard.";
constexpr const char kClipboardImageDoc[] = "Absolute path to a local image to place on the clipboard.";
constexpr const char kClipboardFileDoc[] = "Absolute path to a local file to place on the clipboard as a file URL.";

constexpr const char kScreenshotOutDoc[] = "Write the PNG here instead of returning base64.";
constexpr const char kMaxImageDimensionDoc[] =
    "Optional long-edge cap for the returned PNG, in pixels. Omitted or 0\n"
    "returns the full-size capture. When the cap downsizes the image,\n"
    "desktop-scope x/y taken from it are mapped back automatically.";

// The optional target, deprecated scope and session fields that most acting
// inputs carry, in that order; none of them is written while it holds no
// value, so their schemas carry no "default".
template <class T>
RecordBuilder<T>& add_target_fields(RecordBuilder<T>& b) {
  return b.template dflt<&T::target>("target", {.doc = kTargetDoc, .omit_default = true})
      .template dflt<&T::scope>("scope", {.doc = kScopeDoc, .schema = desktop_scope_schema, .omit_default = true})
      .template dflt<&T::session>("session", {.doc = kSessionDoc, .schema = string_schema, .omit_default = true});
}

template <class T>
RecordBuilder<T>& add_session_field(RecordBuilder<T>& b) {
  return b.template dflt<&T::session>("session", {.doc = kSessionDoc, .schema = string_schema, .omit_default = true});
}

}  // namespace

// ---- ActionTarget ----

ReadError ActionTarget::read_json(const Json& json, ActionTarget& out) {
  if (!json.is_object()) return invalid_type(json, "internally tagged enum ActionTarget");
  // The tag may sit anywhere in the object, so it is found before any field
  // is read.
  const Json* kind = nullptr;
  for (const auto& [key, v] : json.items()) {
    if (key != "kind") continue;
    if (kind) return duplicate_field("kind");
    kind = &v;
  }
  if (!kind) return missing_field("kind");
  if (!kind->is_string()) return invalid_type(*kind, "variant identifier");
  const auto& word = kind->get_ref<const std::string&>();
  if (word == kWindowKind) {
    WindowTarget w;
    static constexpr std::array<std::string_view, 2> kKeys{"pid", "window_id"};
    auto err = read_variant_fields(json, kKeys, [&w](std::size_t i, const Json& v) -> ReadError {
      return i == 0 ? Codec<std::uint32_t>::read(v, w.pid) : Codec<std::uint64_t>::read(v, w.window_id);
    });
    if (err) return err;
    out.value = w;
    return std::nullopt;
  }
  if (word == kDesktopKind) {
    DesktopTarget d;
    static constexpr std::array<std::string_view, 1> kKeys{"display_id"};
    auto err = read_variant_fields(json, kKeys, [&d](std::size_t, const Json& v) -> ReadError {
      return Codec<std::string>::read(v, d.display_id);
    });
    if (err) return err;
    out.value = std::move(d);
    return std::nullopt;
  }
  return unknown_variant(word, {kWindowKind, kDesktopKind});
}

void ActionTarget::write_json(const ActionTarget& target, Json& out) {
  out = Json::object();
  if (const auto* w = target.as_window()) {
    out["kind"] = kWindowKind;
    out["pid"] = w->pid;
    out["window_id"] = w->window_id;
  } else if (const auto* d = target.as_desktop()) {
    out["kind"] = kDesktopKind;
    out["display_id"] = d->display_id;
  }
}

Json ActionTarget::json_schema(SchemaGen& gen) {
  if (gen.settings().inline_subschemas) return build_action_target_schema();
  if (!gen.defs().contains("ActionTarget")) gen.defs()["ActionTarget"] = build_action_target_schema();
  return Json{{"$ref", "#/$defs/ActionTarget"}};
}

std::optional<TargetFault> check_action_target(const Json& arguments, bool tool_accepts_target) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("target");
  if (it == arguments.end()) return std::nullopt;
  const Json& target = *it;
  if (!tool_accepts_target) return TargetFault::not_accepted;
  if (arguments.contains("scope") || arguments.contains("pid") || arguments.contains("window_id"))
    return TargetFault::legacy_fields;
  if (!target.is_object()) return TargetFault::not_object;
  auto kind_it = target.find("kind");
  if (kind_it == target.end() || !kind_it->is_string()) return TargetFault::kind_missing;
  const auto& kind = kind_it->get_ref<const std::string&>();
  if (kind == kWindowKind) {
    auto pid = target.find("pid");
    if (pid == target.end() || !is_positive_integer(*pid, 4294967295ULL)) return TargetFault::window_pid;
    auto wid = target.find("window_id");
    if (wid == target.end() || !is_positive_integer(*wid, UINT64_MAX)) return TargetFault::window_id;
    if (target.size() != 3) return TargetFault::window_keys;
    return std::nullopt;
  }
  if (kind == kDesktopKind) {
    auto display = target.find("display_id");
    if (display == target.end() || !display->is_string() || display->get_ref<const std::string&>().empty())
      return TargetFault::display_id_missing;
    if (target.size() != 2) return TargetFault::desktop_keys;
    if (display->get_ref<const std::string&>() != "primary") return TargetFault::display_not_primary;
    return std::nullopt;
  }
  return TargetFault::kind_unknown;
}

// ---- Pointer inputs ----

const RecordDesc& ClickInput::describe() {
  // Every optional field is written, null when it holds no value, so each
  // carries "default": null.
  static const RecordDesc d = RecordBuilder<ClickInput>("ClickInput")
                                  .deny_unknown()
                                  .req<&ClickInput::target>("target")
                                  .req<&ClickInput::delivery_mode>("delivery_mode")
                                  .dflt<&ClickInput::x>("x", {.schema = number_schema})
                                  .dflt<&ClickInput::y>("y", {.schema = number_schema})
                                  .dflt<&ClickInput::element_token>("element_token", {.schema = element_token_schema})
                                  .dflt<&ClickInput::capture_id>("capture_id", {.schema = nonempty_string_schema})
                                  .dflt<&ClickInput::session>("session", {.doc = kSessionDoc, .schema = string_schema})
                                  .dflt<&ClickInput::button>("button", {.schema = click_button_schema})
                                  .dflt<&ClickInput::count>("count", {.schema = click_count_schema})
                                  .build();
  return d;
}

const RecordDesc& LegacyClickInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<LegacyClickInput> b("LegacyClickInput");
    b.deny_unknown().req<&LegacyClickInput::x>("x").req<&LegacyClickInput::y>("y");
    add_target_fields(b);
    return b.dflt<&LegacyClickInput::button>("button", {.omit_default = true})
        .dflt<&LegacyClickInput::count>("count", {.omit_default = true})
        .build();
  }();
  return d;
}

Expected<LegacyClickInput, std::string> read_legacy_click_input(const Json& arguments) {
  if (!arguments.is_object()) return read<LegacyClickInput>(arguments);
  static constexpr std::array<std::string_view, 7> kKeys{"x", "y", "target", "scope", "session", "button", "count"};
  Json subset = Json::object();
  for (const auto& [key, v] : arguments.items())
    for (auto k : kKeys)
      if (key == k) subset[key] = v;
  return read<LegacyClickInput>(subset);
}

const RecordDesc& DragInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<DragInput> b("DragInput");
    b.deny_unknown()
        .req<&DragInput::from_x>("from_x", {.schema = number_schema})
        .req<&DragInput::from_y>("from_y", {.schema = number_schema})
        .req<&DragInput::to_x>("to_x", {.schema = number_schema})
        .req<&DragInput::to_y>("to_y", {.schema = number_schema});
    add_target_fields(b);
    return b.dflt<&DragInput::duration_ms>("duration_ms", {.schema = drag_duration_schema, .omit_default = true})
        .dflt<&DragInput::steps>("steps", {.schema = drag_steps_schema, .omit_default = true})
        .dflt<&DragInput::button>("button", {.schema = click_button_schema, .omit_default = true})
        .dflt<&DragInput::modifier>("modifier", {.schema = string_list_schema, .omit_default = true})
        .build();
  }();
  return d;
}

const RecordDesc& ScrollInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<ScrollInput> b("ScrollInput");
    b.deny_unknown()
        .req<&ScrollInput::x>("x", {.schema = number_schema})
        .req<&ScrollInput::y>("y", {.schema = number_schema})
        .req<&ScrollInput::direction>("direction");
    add_target_fields(b);
    return b.dflt<&ScrollInput::by>("by", {.schema = scroll_by_schema, .omit_default = true})
        .dflt<&ScrollInput::amount>("amount", {.schema = scroll_amount_schema, .omit_default = true})
        .dflt<&ScrollInput::delivery_mode>(
            "delivery_mode", {.doc = kScrollDeliveryDoc, .schema = input_delivery_mode_schema, .omit_default = true})
        .build();
  }();
  return d;
}

const RecordDesc& MoveCursorInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<MoveCursorInput> b("MoveCursorInput");
    b.deny_unknown()
        .req<&MoveCursorInput::x>("x", {.doc = kMoveCursorXDoc, .schema = number_schema})
        .req<&MoveCursorInput::y>("y", {.doc = kMoveCursorYDoc, .schema = number_schema});
    return add_target_fields(b).build();
  }();
  return d;
}

// ---- Keyboard inputs ----

const RecordDesc& TypeTextInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<TypeTextInput> b("TypeTextInput");
    b.deny_unknown().req<&TypeTextInput::text>("text");
    return add_target_fields(b).build();
  }();
  return d;
}

const RecordDesc& PressKeyInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<PressKeyInput> b("PressKeyInput");
    b.deny_unknown().req<&PressKeyInput::key>("key");
    add_target_fields(b);
    return b.dflt<&PressKeyInput::modifiers>("modifiers", {.schema = string_list_schema, .omit_default = true})
        .build();
  }();
  return d;
}

const RecordDesc& HotkeyInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<HotkeyInput> b("HotkeyInput");
    b.deny_unknown().req<&HotkeyInput::keys>("keys", {.schema = hotkey_keys_schema});
    return add_target_fields(b).build();
  }();
  return d;
}

// ---- Window inputs ----

const RecordDesc& InvokeMenuInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<InvokeMenuInput> b("InvokeMenuInput");
    b.deny_unknown()
        .doc(kInvokeMenuDoc)
        .req<&InvokeMenuInput::pid>("pid", {.doc = kInvokeMenuPidDoc, .schema = positive_integer_schema})
        .req<&InvokeMenuInput::window_id>("window_id", {.doc = kInvokeMenuWindowDoc, .schema = positive_integer_schema})
        .req<&InvokeMenuInput::path>("path", {.doc = kInvokeMenuPathDoc, .schema = menu_path_schema})
        .dflt<&InvokeMenuInput::delivery_mode>(
            "delivery_mode", {.doc = kInvokeMenuDeliveryDoc, .schema = input_delivery_mode_schema, .omit_default = true});
    return add_session_field(b).build();
  }();
  return d;
}

const RecordDesc& SetWindowFrameInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<SetWindowFrameInput> b("SetWindowFrameInput");
    b.deny_unknown()
        .req<&SetWindowFrameInput::pid>("pid", {.doc = kFramePidDoc, .schema = positive_integer_schema})
        .req<&SetWindowFrameInput::window_id>("window_id", {.doc = kFrameWindowDoc, .schema = positive_integer_schema})
        .req<&SetWindowFrameInput::x>("x", {.doc = kFrameXDoc, .schema = number_schema})
        .req<&SetWindowFrameInput::y>("y", {.doc = kFrameYDoc, .schema = number_schema})
        .req<&SetWindowFrameInput::width>("width", {.doc = kFrameWidthDoc, .schema = positive_number_schema})
        .req<&SetWindowFrameInput::height>("height", {.doc = kFrameHeightDoc, .schema = positive_number_schema});
    return add_session_field(b).build();
  }();
  return d;
}

// ---- Clipboard inputs ----

const RecordDesc& ClipboardReadInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<ClipboardReadInput> b("ClipboardReadInput");
    b.deny_unknown().dflt<&ClipboardReadInput::include_text>("include_text", {.doc = kIncludeTextDoc});
    return add_session_field(b).build();
  }();
  return d;
}

const RecordDesc& ClipboardWriteInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<ClipboardWriteInput> b("ClipboardWriteInput");
    b.deny_unknown()
        .dflt<&ClipboardWriteInput::text>("text", {.doc = kClipboardTextDoc, .schema = string_schema, .omit_default = true})
        .dflt<&ClipboardWriteInput::image_path>(
            "image_path", {.doc = kClipboardImageDoc, .schema = string_schema, .omit_default = true})
        .dflt<&ClipboardWriteInput::file_path>(
            "file_path", {.doc = kClipboardFileDoc, .schema = string_schema, .omit_default = true});
    return add_session_field(b).build();
  }();
  return d;
}

// ---- Desktop observation inputs ----

const RecordDesc& GetDesktopStateInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<GetDesktopStateInput> b("GetDesktopStateInput");
    b.deny_unknown();
    return add_session_field(b)
        .dflt<&GetDesktopStateInput::screenshot_out_file>(
            "screenshot_out_file", {.doc = kScreenshotOutDoc, .schema = string_schema, .omit_default = true})
        .dflt<&GetDesktopStateInput::max_image_dimension>(
            "max_image_dimension",
            {.doc = kMaxImageDimensionDoc, .schema = nonnegative_integer_schema, .omit_default = true})
        .build();
  }();
  return d;
}

const RecordDesc& GetScreenSizeInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<GetScreenSizeInput> b("GetScreenSizeInput");
    b.deny_unknown();
    return add_session_field(b).build();
  }();
  return d;
}

const RecordDesc& GetCursorPositionInput::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<GetCursorPositionInput> b("GetCursorPositionInput");
    b.deny_unknown();
    return add_session_field(b).build();
  }();
  return d;
}

}  // namespace kiv::contract
