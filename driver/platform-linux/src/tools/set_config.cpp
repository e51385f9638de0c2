// set_config: validates, saves and applies the driver's settings (capture
// defaults, fast path, get_window_state budgets, agent-cursor options), in
// a fixed order of steps; the first refusal ends the call and what earlier
// steps saved stays saved.
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "kiv/contract/cursor.hpp"
#include "kiv/core/pipeline/fast_path.hpp"
#include "proc/text.hpp"
#include "tools/config_file.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

constexpr const char* kEffects[] = {"trail", "glow", "magnet", "ripple", "squish"};
constexpr const char* kTimings[] = {"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"};

Json prop(const char* type, std::vector<std::string> words, std::string description) {
  Json p = Json::object();
  p["type"] = type;
  if (!words.empty()) p["enum"] = words;
  p["description"] = std::move(description);
  return p;
}

const ToolDescriptor& set_config_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["capture_mode"] = prop("string", {"ax", "vision"},
                                 "Default capture mode for get_window_state. (\"som\"/\"screenshot\" still decode as "
                                 "deprecated aliases.)");
    props["max_image_dimension"] = prop("integer", {}, "Max dimension for screenshot resizing (0 = no limit).");
    props["fast_path"] = prop(
        "string", {"off", "shadow", "guard", "on"},
        "Experimental fast path (default off). shadow: check cached targets at act time and report would-refuse "
        "verdicts; guard: refuse an action whose target changed since it was read (target_changed); on: guard, plus "
        "a small delta in each action result and tree-only re-reads. Runtime only, not saved; env "
        "KIV_DRIVER_FAST_PATH seeds it at start.");
    props["cursor.motion.style"] = prop(
        "string", {"signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic"},
        "Saved default cursor motion style for new sessions. Overridden by start_session cursor_motion and "
        "set_agent_cursor_motion; reduced motion always wins. Built-in default: signature_arc.");
    props["cursor.motion.timing"] =
        prop("string", {"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"},
             "Saved default cursor move timing for new sessions. Built-in default: steady (a 600 ms floor on every "
             "move).");
    for (const char* e : kEffects)
      props[std::string("cursor.motion.effects.") + e] =
          prop("string", {"on", "off", "default"},
               std::string("Saved default for the `") + e +
                   "` cursor effect: on, off, or default (the style's own). Omit the key to leave it unchanged.");
    props["cursor.motion"] = prop("string", {"default"}, "Pass `default` to clear every saved cursor motion default.");
    props["cursor.badges"] = prop(
        "string", {"minimal", "verbose", "off", "default"},
        "Agent cursor badge. minimal (default): no badge at rest; a brief chip for a foreground moment or a key "
        "combo, and the session name on hover or when two or more agent cursors are on screen. verbose: the earlier "
        "badge with the session name and delivery/target chips on every action. off: no badge. Applies immediately "
        "to every cursor.");
    props["cursor.marks"] = prop("string", {"on", "off", "default"},
                                 "Retired and ignored: the agent cursor never draws action marks, so it is always a "
                                 "plain arrow whatever the agent does. Still accepted so existing configs and callers "
                                 "keep working.");
    props["cursor.float"] = prop(
        "string", {"on", "off", "default"},
        "Agent cursor float: a slow four-second sway, bob and slight tilt, at rest and while moving, that eases to "
        "zero on every arrival and holds there for the click, drag, drop, scroll or typing, so they land exactly "
        "upright on the hotspot. on (default). off: the cursor never floats and a resting overlay stops redrawing. "
        "Applies immediately to every cursor.");
    props["cursor.halo"] = prop("string", {"on", "off", "default"},
                                "Agent cursor halo: a soft glow in the cursor's colour behind the arrow, so it is "
                                "easier to follow on any background. on (default). off: no halo. Applies immediately "
                                "to every cursor.");
    props["cursor.rotate"] = prop(
        "string", {"off", "lean", "heading", "on", "default"},
        "Agent cursor rotation while it moves: heading (default) points the tip along the path; lean tilts the arrow "
        "at most 30 degrees toward where it is going (on is the same as heading). Both return upright before "
        "arrival, so clicks, typing and scrolling stay upright. off: the arrow always stays upright. Applies "
        "immediately to every cursor.");
    Json elements = Json::object();
    elements["type"] = "integer";
    elements["minimum"] = 0;
    elements["maximum"] = 5000;
    elements["description"] =
        "Saved get_window_state node budget for reads that omit max_elements and pass no query or full_output: 1 to "
        "5000 (the full_output budget), or 0 to clear it and use 250. A max_elements passed on the call always wins. "
        "Saved to ~/.kiv-driver/config.json and applied at once.";
    props["get_window_state.max_elements"] = std::move(elements);
    Json depth = Json::object();
    depth["type"] = "integer";
    depth["minimum"] = 0;
    depth["description"] =
        "Saved get_window_state depth cap for reads that omit max_depth and pass no query or full_output: 1 or more, "
        "or 0 to clear it and use no depth cap. A max_depth passed on the call always wins. Saved to "
        "~/.kiv-driver/config.json and applied at once.";
    props["get_window_state.max_depth"] = std::move(depth);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor(
        "set_config",
        "Update kiv-driver-rs configuration. capture_mode / max_image_dimension take effect immediately.\n\n"
        "Pass each setting as its own field: `{\"capture_mode\": \"som\", \"max_image_dimension\": 0}`.\n\n"
        "`cursor.motion.style`, `cursor.motion.timing` and `cursor.motion.effects.<name>` (`on`, `off`, or "
        "`default`) save the default cursor motion for sessions started afterwards. `cursor.motion: \"default\"` "
        "clears every saved cursor motion default.\n\n"
        "`cursor.badges` (`minimal` default, `verbose`, or `off`) sets the agent cursor badge for every cursor at "
        "once.\n\n"
        "`cursor.float` (float at rest and while moving) and `cursor.halo` (soft glow) are `on` (default), `off` or "
        "`default`; `cursor.rotate` is `heading` (default), `lean`, `off` or `default`. All apply to every cursor at "
        "once. The cursor never draws action marks (`cursor.marks` is retired and ignored).\n\n"
        "`get_window_state.max_elements` (1 to 5000) and `get_window_state.max_depth` (1 or more), or `0` to clear, "
        "are saved defaults for `get_window_state` reads that omit the argument and pass no `query` or "
        "`full_output`. A per-call argument always wins. They apply to every session at once.",
        std::move(schema), Hints{false, false, true, false});
  }();
  return d;
}

bool is_default_word(const Json& v) {
  return v.is_string() && proc::ascii_lower(proc::trim(v.get<std::string>())) == "default";
}

// The budget to save (0 clears), or the refusal text.
Expected<std::uint64_t, std::string> check_window_state_budget(const std::string& key, const Json& v) {
  const bool elements = key == "get_window_state.max_elements";
  if (v.is_null() || is_default_word(v)) return std::uint64_t{0};
  if (auto value = non_negative_integer(v)) {
    auto n = *value;
    if (n == 0 || !elements || n <= 5000) return n;
  }
  return unexpected(key + " must be " + (elements ? "a whole number from 1 to 5000" : "a whole number of at least 1") +
                    ", or 0 or default to clear it; got " + to_text(v));
}

// on/off/default for float, halo and marks: null is default.
Expected<std::optional<bool>, std::string> parse_on_off_default(const std::string& key, const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>(v.get<bool>());
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s == "on" || s == "true") return std::optional<bool>(true);
    if (s == "off" || s == "false") return std::optional<bool>(false);
    if (s == "default") return std::optional<bool>{};
  }
  return unexpected(key + " must be on, off or default, got " + to_text(v));
}

Expected<std::optional<std::string>, std::string> parse_rotate(const Json& v) {
  if (v.is_null() || is_default_word(v)) return std::optional<std::string>{};
  if (v.is_boolean()) return std::optional<std::string>(v.get<bool>() ? "heading" : "off");
  if (v.is_string()) {
    auto s = proc::ascii_lower(proc::trim(v.get<std::string>()));
    if (s == "on") s = "heading";
    if (s == "off" || s == "lean" || s == "heading") return std::optional<std::string>(s);
  }
  return unexpected("cursor.rotate must be off, lean, heading or default, got " + to_text(v));
}

// Applies one motion key to the saved motion object (style, timing,
// effects), or the refusal text.
std::optional<std::string> apply_cursor_motion_key(Json& motion, const std::string& key, const Json& v) {
  const std::string expected = "cursor.motion.style, cursor.motion.timing or cursor.motion.effects.<name>";
  if (key == "cursor.motion") {
    if (!(v.is_null() || (v.is_string() && v.get<std::string>() == "default")))
      return "cursor.motion can only be reset (null or `default`); set " + expected + " instead";
    motion = Json::object();
    return std::nullopt;
  }
  if (key == "cursor.motion.style" || key == "cursor.motion.timing") {
    const bool style = key == "cursor.motion.style";
    const char* member = style ? "style" : "timing";
    if (v.is_null() || (v.is_string() && v.get<std::string>() == "default")) {
      motion.erase(member);
      return std::nullopt;
    }
    if (!v.is_string()) return key + " must be a string, got " + to_text(v);
    const auto word = v.get<std::string>();
    if (style) {
      auto parsed = contract::parse_cursor_motion_style(word);
      if (!parsed) return "unknown cursor motion style `" + word + "`; expected one of signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic";
      motion["style"] = std::string(
          contract::kiv_enum_desc(static_cast<contract::CursorMotionStyle*>(nullptr)).words[static_cast<std::size_t>(*parsed)]);
      return std::nullopt;
    }
    for (const char* t : kTimings)
      if (word == t) {
        motion["timing"] = word;
        return std::nullopt;
      }
    return "unknown cursor motion timing `" + word + "`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate";
  }
  const std::string prefix = "cursor.motion.effects.";
  if (key.rfind(prefix, 0) == 0) {
    const std::string effect = key.substr(prefix.size());
    bool known = false;
    for (const char* e : kEffects) known = known || effect == e;
    if (!known) return "unknown cursor effect `" + effect + "`; expected trail, glow, magnet, ripple or squish";
    auto setting = parse_on_off_default(key, v);
    if (!setting) return setting.error();
    Json effects = motion.contains("effects") && motion["effects"].is_object() ? motion["effects"] : Json::object();
    if (*setting) effects[effect] = **setting;
    else effects.erase(effect);
    if (effects.empty()) motion.erase("effects");
    else motion["effects"] = std::move(effects);
    return std::nullopt;
  }
  return "unknown cursor motion key `" + key + "`; expected " + expected;
}

Json saved_motion(const Json& doc) {
  if (auto c = doc.find("cursor"); c != doc.end() && c->is_object())
    if (auto m = c->find("motion"); m != c->end() && m->is_object()) return *m;
  return Json::object();
}

class SetConfigTool final : public core::DriverTool {
 public:
  explicit SetConfigTool(std::shared_ptr<core::CaptureSettings> settings) : settings_(std::move(settings)) {}
  const ToolDescriptor& definition() const override { return set_config_definition(); }

  Task<ToolResult> call(const Json& raw, const core::CallContext&) override {
    const Json args = raw.is_object() ? raw : Json::object();
    if (args.contains("capture_scope")) {
      ToolResult r = core::error_result_from_str(
          "config key 'capture_scope' is retired; select a window or desktop target on each action");
      r.set_structured(Json{{"code", "config_key_retired"}, {"key", "capture_scope"}, {"replacement", "action.target"}});
      co_return r;
    }
    for (const char* key : {"get_window_state.max_elements", "get_window_state.max_depth"})
      if (auto it = args.find(key); it != args.end())
        if (auto checked = check_window_state_budget(key, *it); !checked)
          co_return core::error_result_from_string(checked.error());

    std::vector<std::string> notes;
    // Cursor motion keys, in argument order, each saved by itself.
    for (const auto& item : args.items()) {
      const std::string key = item.key();
      const Json value = item.value();
      if (key != "cursor.motion" && key.rfind("cursor.motion.", 0) != 0) continue;
      std::optional<std::string> refusal;
      auto failed = update_config_document([&](Json& doc) {
        Json motion = saved_motion(doc);
        refusal = apply_cursor_motion_key(motion, key, value);
        if (refusal) return;
        set_section_member(doc, "cursor", "motion", motion.empty() ? Json(nullptr) : motion);
      });
      if (refusal) co_return core::error_result_from_string(*refusal);
      if (failed) co_return core::error_result_from_string(
          *failed == "$HOME is not set" ? *failed : "failed to persist " + key + ": " + *failed);
      notes.push_back(key + " (applies to sessions started from now on)");
    }
    if (auto it = args.find("cursor.badges"); it != args.end()) {
      std::optional<std::string> badge;
      if (!(it->is_null() || is_default_word(*it))) {
        if (!it->is_string()) co_return core::error_result_from_string("cursor.badges must be a string, got " + to_text(*it));
        auto b = proc::ascii_lower(proc::trim(it->get<std::string>()));
        if (b != "minimal" && b != "verbose" && b != "off")
          co_return core::error_result_from_string("unknown cursor.badges value `" + it->get<std::string>() +
                                                   "`; expected one of minimal, verbose, off");
        badge = b;
      }
      auto failed = update_config_document(
          [&](Json& doc) { set_section_member(doc, "cursor", "badges", badge ? Json(*badge) : Json(nullptr)); });
      if (failed) co_return core::error_result_from_string(
          *failed == "$HOME is not set" ? *failed : "failed to persist cursor.badges: " + *failed);
      notes.push_back("cursor.badges=" + badge.value_or("minimal") + " (applies now)");
    }
    const bool options = args.contains("cursor.float") || args.contains("cursor.rotate") ||
                         args.contains("cursor.halo") || args.contains("cursor.marks");
    if (options) {
      if (!driver_config_file_path()) co_return core::error_result_from_str("$HOME is not set");
      if (auto it = args.find("cursor.marks"); it != args.end())
        if (auto m = parse_on_off_default("cursor.marks", *it); !m) co_return core::error_result_from_string(m.error());
      std::vector<std::pair<std::string, Json>> writes;
      for (const char* key : {"cursor.float", "cursor.rotate", "cursor.halo"}) {
        auto it = args.find(key);
        if (it == args.end()) continue;
        if (std::string_view(key) == "cursor.rotate") {
          auto r = parse_rotate(*it);
          if (!r) co_return core::error_result_from_string(r.error());
          writes.emplace_back("rotate", *r ? Json(**r) : Json(nullptr));
        } else {
          auto b = parse_on_off_default(key, *it);
          if (!b) co_return core::error_result_from_string(b.error());
          writes.emplace_back(std::string(key).substr(7), *b ? Json(**b) : Json(nullptr));
        }
      }
      if (!writes.empty()) {
        auto failed = update_config_document([&](Json& doc) {
          for (const auto& [member, value] : writes) set_section_member(doc, "cursor", member, value);
        });
        if (failed) co_return core::error_result_from_string(
            *failed == "$HOME is not set" ? *failed : "failed to persist cursor options: " + *failed);
      }
      const CursorConfig saved = read_cursor_config(load_config_document(*driver_config_file_path()));
      for (const char* key : {"cursor.float", "cursor.rotate", "cursor.halo"}) {
        if (!args.contains(key)) continue;
        std::string_view k(key);
        std::string v = k == "cursor.rotate" ? saved.rotate
                        : k == "cursor.float" ? (saved.float_on ? "on" : "off")
                                              : (saved.halo_on ? "on" : "off");
        notes.push_back(std::string(key) + "=" + v + " (applies now)");
      }
    }
    const bool budgets = args.contains("get_window_state.max_elements") || args.contains("get_window_state.max_depth");
    if (budgets) {
      auto failed = update_config_document([&](Json& doc) {
        for (const char* key : {"get_window_state.max_elements", "get_window_state.max_depth"}) {
          auto it = args.find(key);
          if (it == args.end()) continue;
          auto checked = check_window_state_budget(key, *it);
          const std::uint64_t value = checked ? *checked : 0;
          set_section_member(doc, "get_window_state", std::string(key).substr(17),
                             value != 0 ? Json(value) : Json(nullptr));
        }
      });
      if (failed) co_return core::error_result_from_string(
          *failed == "$HOME is not set" ? *failed : "failed to persist get_window_state defaults: " + *failed);
      publish_window_state_budgets(read_window_state_budgets(load_config_document(*driver_config_file_path())));
      for (const char* key : {"get_window_state.max_elements", "get_window_state.max_depth"}) {
        auto it = args.find(key);
        if (it == args.end()) continue;
        auto checked = check_window_state_budget(key, *it);
          const std::uint64_t value = checked ? *checked : 0;
        notes.push_back(std::string(key) + "=" + (value != 0 ? std::to_string(value) : "default") + " (applies now)");
      }
    }

    std::unique_lock lock(settings_->mu);
    if (auto it = args.find("capture_mode"); it != args.end() && it->is_string()) {
      (void)update_config_document([&](Json& doc) { doc["capture_mode"] = *it; });
      notes.push_back("capture_mode=" + it->get<std::string>());
      settings_->capture_mode = it->get<std::string>();
    }
    if (auto it = args.find("fast_path"); it != args.end()) {
      std::optional<core::FastPathMode> mode;
      if (it->is_boolean()) mode = it->get<bool>() ? core::FastPathMode::on : core::FastPathMode::off;
      else if (it->is_string()) {
        auto s = proc::ascii_lower(proc::trim(it->get<std::string>()));
        if (s == "off" || s == "false" || s == "0") mode = core::FastPathMode::off;
        else if (s == "shadow") mode = core::FastPathMode::shadow;
        else if (s == "guard") mode = core::FastPathMode::guard;
        else if (s == "on" || s == "true" || s == "1") mode = core::FastPathMode::on;
      }
      if (!mode)
        co_return core::error_result_from_string("fast_path must be one of off, shadow, guard, on (got " +
                                                 to_text(*it) + ")");
      core::set_fast_path_mode(*mode);
      notes.push_back("fast_path=" + std::string(core::fast_path_wire_name(*mode)) + " (applies now, not saved)");
    }
    if (auto it = args.find("max_image_dimension"); it != args.end() && non_negative_integer(*it)) {
      // The limit is held in 32 bits; a larger one means no practical limit.
      const std::uint64_t given = *non_negative_integer(*it);
      const auto value = std::min<std::uint64_t>(given, UINT32_MAX);
      settings_->max_image_dimension = static_cast<std::uint32_t>(value);
      (void)update_config_document([&](Json& doc) { doc["max_image_dimension"] = value; });
      notes.push_back("max_image_dimension=" + std::to_string(given));
    }
    std::string summary = "Config unchanged (no known parameters).";
    if (!notes.empty()) {
      summary = "Config updated: ";
      for (std::size_t i = 0; i < notes.size(); ++i) summary += (i ? ", " : "") + notes[i];
    }
    Json s = Json::object();
    s["capture_mode"] = settings_->capture_mode;
    s["max_image_dimension"] = settings_->max_image_dimension;
    s["get_window_state"] = driver_config_json();
    s["fast_path"] = std::string(core::fast_path_wire_name(core::fast_path_mode()));
    co_return core::with_structured_content(core::text_result(summary), s);
  }

 private:
  std::shared_ptr<core::CaptureSettings> settings_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_set_config_tool(const ToolContext& context) {
  auto settings = context && context->settings ? context->settings : std::make_shared<core::CaptureSettings>();
  return std::make_shared<SetConfigTool>(std::move(settings));
}

}  // namespace kiv::platform::tools
