#include "kiv/contract/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

// Fields that hold no value are left out when written and carry no "default".
constexpr FieldOpts kOmit{.omit_default = true};
FieldOpts omit_doc(const char* doc) { return FieldOpts{.doc = doc, .omit_default = true}; }
FieldOpts omit_schema(SchemaFn schema, const char* doc = nullptr) {
  return FieldOpts{.doc = doc, .schema = schema, .omit_default = true};
}

// A window row's process id: null when unavailable, without the input's
// minimum of 1.
Json window_pid_schema(SchemaGen&) {
  return Json{{"type", Json::array({"integer", "null"})}, {"minimum", 0}, {"maximum", 4294967295LL}};
}
// Stacking rank: any 64-bit integer, or null.
Json z_index_schema(SchemaGen&) { return Json{{"type", Json::array({"integer", "null"})}}; }

constexpr const char* kObservationDoc =
    "A readable native row with no action handle: static text, a label, a\n"
    "read-only value. It comes from the same walk as `elements`, carries no\n"
    "`element_index` or `element_token`, and no action tool accepts it.\n"
    "`parent_index` names the nearest addressable ancestor in `elements`.";

constexpr const char* kIsPasswordDoc =
    "Whether the element is a password field. Windows reports it from UIA\n"
    "`IsPassword`: `false` only on `Edit` controls, absent when unknown.";
constexpr const char* kCustomActionsDoc =
    "macOS only: application-defined actions, with a readable name and the\n"
    "exact action envelope accepted by `click`. Windows and Linux omit this.";
constexpr const char* kUrlDoc =
    "macOS only: a link's navigation target, from `AXURL`. Windows and\n"
    "Linux omit this.";

constexpr const char* kMaxImageDimensionDoc =
    "Optional per-call long-edge ceiling. Zero requests native resolution;\n"
    "omit it to preserve the configured session or global behavior.";
constexpr const char* kTimeoutMsDoc =
    "Wall-clock budget for the accessibility walk in milliseconds\n"
    "(default 1000 on every platform). A walk that runs out returns a\n"
    "partial tree flagged `truncated` rather than failing.";
constexpr const char* kTreeFormatDoc =
    "Tree representation to return: `markdown` (default), `elements`, or\n"
    "`both`.";
constexpr const char* kSinceDoc = "Return only what changed since this earlier `snapshot_id`.";
constexpr const char* kVerboseDoc = "Include `_note` and the full `background_input` report.";
constexpr const char* kFullOutputDoc =
    "Restore the previous full response (both representations, all\n"
    "metadata, platform walk limits).";

constexpr const char* kObservationsDoc =
    "Display-only rows of the same walk. Absent means the platform did not\n"
    "observe them, never that the window has none.";
constexpr const char* kObservationsTruncatedDoc = "True when `observations` stopped at its row cap.";
constexpr const char* kTruncationHintDoc =
    "Plain-language line saying the tree was cut at `max_elements` and how\n"
    "to read more.";
constexpr const char* kOutputTreeFormatDoc = "Which representation this response carries.";
constexpr const char* kOutputSinceDoc = "The `since` snapshot_id the caller asked to diff against.";
constexpr const char* kSinceStatusDoc =
    "`diff`, `no_change`, or the reason a full read was returned instead\n"
    "(`unknown_snapshot`, `other_window`, `view_changed`, `too_much_changed`,\n"
    "`diff_too_large`, `no_snapshot`).";
constexpr const char* kTreeDiffDoc = "Added/changed/removed rows against `since`, one per line.";

constexpr const char* kZIndexDoc =
    "Higher values are closer to the front. Null means stacking order is unavailable; callers must not infer an "
    "order from array position.";
constexpr const char* kWindowKindDoc =
    "What the window is when it is not an ordinary application window.\n"
    "`\"window_sharing_indicator\"` marks the indicator macOS attaches to an\n"
    "app while something captures it: it is listed so callers can see the\n"
    "capture, but it is not one of the app's windows. Omitted for ordinary\n"
    "windows.";

// The consistency rules of a window-state result, in the order they are
// reported.
ReadError check_window_state_rules(const WindowStateOutput& o) {
  const bool has_w = o.screenshot_width.has_value();
  const bool has_h = o.screenshot_height.has_value();
  if (has_w != has_h || (has_w && (*o.screenshot_width == 0 || *o.screenshot_height == 0)))
    return "screenshot dimensions must be a positive width/height pair";
  if (o.screenshot_scale && !(std::isfinite(*o.screenshot_scale) && *o.screenshot_scale > 0))
    return "screenshot_scale must be finite and positive";
  if (o.elements && o.returned_element_count && *o.returned_element_count != o.elements->size())
    return "returned_element_count does not match elements";
  if (o.returned_element_count && o.total_element_count && *o.returned_element_count > *o.total_element_count)
    return "returned_element_count exceeds total_element_count";
  return std::nullopt;
}

// Unicode White_Space at the start of `s`: its length in bytes, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Unicode White_Space at the end of `s`: its length in bytes, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> nonnegative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string> string_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool query_is_not_blank(const Json& args) {
  auto q = window_state_query(args);
  return q && !trim(*q).empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Observation records

const RecordDesc& WindowBounds::describe() {
  static const RecordDesc d = RecordBuilder<WindowBounds>("WindowBounds")
                                  .req<&WindowBounds::x>("x")
                                  .req<&WindowBounds::y>("y")
                                  .req<&WindowBounds::width>("width")
                                  .req<&WindowBounds::height>("height")
                                  .build();
  return d;
}

const RecordDesc& ElementFrame::describe() {
  static const RecordDesc d = RecordBuilder<ElementFrame>("ElementFrame")
                                  .req<&ElementFrame::x>("x")
                                  .req<&ElementFrame::y>("y")
                                  .req<&ElementFrame::w>("w")
                                  .req<&ElementFrame::h>("h")
                                  .build();
  return d;
}

const RecordDesc& WindowObservation::describe() {
  static const RecordDesc d = RecordBuilder<WindowObservation>("WindowObservation")
                                  .doc(kObservationDoc)
                                  .req<&WindowObservation::role>("role")
                                  .req<&WindowObservation::depth>("depth")
                                  .dflt<&WindowObservation::label>("label", kOmit)
                                  .dflt<&WindowObservation::value>("value", kOmit)
                                  .dflt<&WindowObservation::frame>("frame", kOmit)
                                  .dflt<&WindowObservation::parent_index>("parent_index", kOmit)
                                  .dflt<&WindowObservation::in_web_content>("in_web_content", kOmit)
                                  .build();
  return d;
}

const RecordDesc& ElementCustomAction::describe() {
  static const RecordDesc d = RecordBuilder<ElementCustomAction>("ElementCustomAction")
                                  .req<&ElementCustomAction::name>("name")
                                  .req<&ElementCustomAction::raw>("raw")
                                  .build();
  return d;
}

const RecordDesc& WindowElement::describe() {
  using E = WindowElement;
  static const RecordDesc d = RecordBuilder<E>("WindowElement")
                                  .req<&E::element_index>("element_index")
                                  .req<&E::role>("role")
                                  .req<&E::depth>("depth")
                                  .dflt<&E::element_token>("element_token", kOmit)
                                  .dflt<&E::label>("label", kOmit)
                                  .dflt<&E::value>("value", kOmit)
                                  .dflt<&E::value_description>("value_description", kOmit)
                                  .dflt<&E::enabled>("enabled", kOmit)
                                  .dflt<&E::selected>("selected", kOmit)
                                  .dflt<&E::is_password>("is_password", omit_doc(kIsPasswordDoc))
                                  .dflt<&E::in_web_content>("in_web_content", kOmit)
                                  .dflt<&E::actions>("actions", kOmit)
                                  .dflt<&E::custom_actions>("custom_actions", omit_doc(kCustomActionsDoc))
                                  .dflt<&E::parent_index>("parent_index", kOmit)
                                  .dflt<&E::frame>("frame", kOmit)
                                  .dflt<&E::min>("min", kOmit)
                                  .dflt<&E::max>("max", kOmit)
                                  .dflt<&E::url>("url", omit_doc(kUrlDoc))
                                  .build();
  return d;
}

// ---------------------------------------------------------------------------
// Window-state request

const RecordDesc& GetWindowStateInput::describe() {
  using G = GetWindowStateInput;
  // Optional fields publish their plain field schemas: by the schema an
  // optional argument is given with its type or left out, never null.
  static const RecordDesc d =
      RecordBuilder<G>("GetWindowStateInput")
          .deny_unknown()
          .req<&G::pid>("pid", {.schema = pid_schema})
          .req<&G::window_id>("window_id", {.schema = positive_integer_schema})
          .dflt<&G::session>("session", omit_schema(string_schema))
          .dflt<&G::query>("query", omit_schema(string_schema))
          .dflt<&G::include_accessibility_tree>("include_accessibility_tree", omit_schema(bool_schema))
          .dflt<&G::include_screenshot>("include_screenshot", omit_schema(bool_schema))
          .dflt<&G::screenshot_out_file>("screenshot_out_file", omit_schema(string_schema))
          .dflt<&G::max_elements>("max_elements", omit_schema(positive_integer_schema))
          .dflt<&G::max_depth>("max_depth", omit_schema(positive_integer_schema))
          .dflt<&G::max_dimension>("max_dimension", omit_schema(positive_integer_schema))
          .dflt<&G::max_image_dimension>("max_image_dimension",
                                         omit_schema(nonnegative_integer_schema, kMaxImageDimensionDoc))
          .dflt<&G::timeout_ms>("timeout_ms", omit_schema(timeout_ms_schema, kTimeoutMsDoc))
          .dflt<&G::tree_format>("tree_format", omit_schema(tree_format_schema, kTreeFormatDoc))
          .dflt<&G::since>("since", omit_schema(string_schema, kSinceDoc))
          .dflt<&G::verbose>("verbose", omit_schema(bool_schema, kVerboseDoc))
          .dflt<&G::full_output>("full_output", omit_schema(bool_schema, kFullOutputDoc))
          .build();
  return d;
}

Expected<WindowStateViewOptions, WindowStateRefusal> read_window_state_view_options(const Json& args) {
  WindowStateViewOptions o;
  if (!args.is_object()) return o;
  if (const Json* v = arg(args, "full_output"); v && v->is_boolean()) o.full_output = v->get<bool>();

  const Json* tf = arg(args, "tree_format");
  if (!tf || tf->is_null()) {
    o.tree_format = o.full_output ? TreeFormat::both : TreeFormat::markdown;
  } else if (tf->is_string()) {
    const auto& s = tf->get_ref<const std::string&>();
    auto f = from_word<TreeFormat>(s);
    if (!f) return unexpected(WindowStateRefusal{
                 "tree_format must be one of \"markdown\", \"elements\", \"both\"; got \"" + s + "\".", ""});
    o.tree_format = *f;
  } else {
    return unexpected(WindowStateRefusal{"tree_format must be one of \"markdown\", \"elements\", \"both\".", ""});
  }

  if (const Json* v = arg(args, "since"); v && !v->is_null()) {
    if (!v->is_string())
      return unexpected(WindowStateRefusal{"since must be a snapshot_id string from an earlier get_window_state.", ""});
    std::string_view s = trim(v->get_ref<const std::string&>());
    if (!s.empty() && !equals_ascii_nocase(s, "null") && !equals_ascii_nocase(s, "none")) o.since = std::string(s);
  }

  if (const Json* v = arg(args, "verbose"); v && v->is_boolean()) o.verbose = v->get<bool>();
  if (const Json* v = arg(args, "include_accessibility_tree"); v && v->is_boolean())
    o.include_accessibility_tree = v->get<bool>();
  // A full read is never incremental.
  if (o.full_output) o.since.reset();
  return o;
}

std::optional<std::uint64_t> window_state_window_id(const Json& args) {
  return nonnegative_integer(arg(args, "window_id"));
}

std::optional<bool> window_state_include_screenshot(const Json& args) {
  const Json* v = arg(args, "include_screenshot");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> window_state_query(const Json& args) { return string_arg(args, "query"); }
std::optional<std::string> window_state_screenshot_out_file(const Json& args) {
  return string_arg(args, "screenshot_out_file");
}

std::uint64_t window_state_element_budget(bool full_output, const Json& args, std::optional<std::uint64_t> saved,
                                          bool observation_only) {
  if (auto n = nonnegative_integer(arg(args, "max_elements"))) return std::max<std::uint64_t>(*n, 1);
  if (full_output || observation_only || query_is_not_blank(args)) return 5000;
  if (saved) return *saved;
  return 250;
}

std::optional<std::uint64_t> window_state_depth_cap(bool full_output, const Json& args,
                                                    std::optional<std::uint64_t> saved, bool observation_only) {
  if (auto n = nonnegative_integer(arg(args, "max_depth"))) return std::max<std::uint64_t>(*n, 1);
  if (full_output || observation_only || query_is_not_blank(args)) return std::nullopt;
  return saved;
}

std::uint64_t window_state_timeout_ms(const Json& args, bool has_earlier_read) {
  const Json* v = arg(args, "timeout_ms");
  if (!v) return has_earlier_read ? 1000 : 2000;
  if (auto n = nonnegative_integer(v)) return std::clamp<std::uint64_t>(*n, 100, 120000);
  return 1000;
}

Expected<std::optional<std::uint32_t>, WindowStateRefusal> read_max_image_dimension(const Json& args) {
  const Json* v = arg(args, "max_image_dimension");
  if (!v) return std::optional<std::uint32_t>{};
  auto n = nonnegative_integer(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return unexpected(WindowStateRefusal{
        "get_window_state.max_image_dimension must be an integer from 0 through 4294967295.", "invalid_arguments"});
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

std::optional<std::uint32_t> window_state_max_dimension(const Json& args) {
  auto n = nonnegative_integer(arg(args, "max_dimension"));
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<WindowStateRefusal> nothing_to_return(bool include_accessibility_tree,
                                                    std::optional<bool> include_screenshot,
                                                    bool has_screenshot_out_file) {
  if (include_accessibility_tree || include_screenshot != false || has_screenshot_out_file) return std::nullopt;
  return WindowStateRefusal{
      "Nothing to return: both include_accessibility_tree:false and include_screenshot:false. Set at least one to "
      "true, or pass screenshot_out_file to force a capture.",
      ""};
}

// ---------------------------------------------------------------------------
// Window-state result

const RecordDesc& WindowStateOutput::describe() {
  using W = WindowStateOutput;
  static const RecordDesc d =
      RecordBuilder<W>("WindowStateOutput")
          .req<&W::pid>("pid")
          .req<&W::window_id>("window_id")
          .dflt<&W::snapshot_id>("snapshot_id", kOmit)
          .dflt<&W::app_name>("app_name", kOmit)
          .dflt<&W::window_title>("window_title", kOmit)
          .dflt<&W::tree_markdown>("tree_markdown", kOmit)
          .dflt<&W::elements>("elements", kOmit)
          .dflt<&W::observations>("observations", omit_doc(kObservationsDoc))
          .dflt<&W::observations_truncated>("observations_truncated", omit_doc(kObservationsTruncatedDoc))
          .dflt<&W::element_count>("element_count", kOmit)
          .dflt<&W::total_element_count>("total_element_count", kOmit)
          .dflt<&W::returned_element_count>("returned_element_count", kOmit)
          .dflt<&W::filtered_element_count>("filtered_element_count", kOmit)
          .dflt<&W::elements_complete>("elements_complete", kOmit)
          .dflt<&W::degraded>("degraded", kOmit)
          .dflt<&W::degraded_reason>("degraded_reason", kOmit)
          .dflt<&W::truncated>("truncated", kOmit)
          .dflt<&W::truncation_reason>("truncation_reason", kOmit)
          .dflt<&W::truncation_hint>("truncation_hint", omit_doc(kTruncationHintDoc))
          .dflt<&W::tree_format>("tree_format", omit_doc(kOutputTreeFormatDoc))
          .dflt<&W::since>("since", omit_doc(kOutputSinceDoc))
          .dflt<&W::since_status>("since_status", omit_doc(kSinceStatusDoc))
          .dflt<&W::tree_diff>("tree_diff", omit_doc(kTreeDiffDoc))
          .dflt<&W::screenshot_width>("screenshot_width", kOmit)
          .dflt<&W::screenshot_height>("screenshot_height", kOmit)
          .dflt<&W::screenshot_scale>("screenshot_scale", kOmit)
          .dflt<&W::screenshot_mime_type>("screenshot_mime_type", kOmit)
          .dflt<&W::screenshot_file_path>("screenshot_file_path", kOmit)
          .dflt<&W::screenshot_frame_valid>("screenshot_frame_valid", kOmit)
          .dflt<&W::window_bounds>("window_bounds", kOmit)
          .check(check_window_state_rules)
          .build();
  return d;
}

ReadError check_window_state_output(const Json& value) { return check_output<WindowStateOutput>(value); }

// ---------------------------------------------------------------------------
// Window and application listings

const RecordDesc& ListWindowsInput::describe() {
  static const RecordDesc d = RecordBuilder<ListWindowsInput>("ListWindowsInput")
                                  .deny_unknown()
                                  .dflt<&ListWindowsInput::pid>("pid", omit_schema(pid_schema))
                                  .dflt<&ListWindowsInput::on_screen_only>("on_screen_only", omit_schema(bool_schema))
                                  .build();
  return d;
}

const RecordDesc& ListAppsInput::describe() {
  static const RecordDesc d = RecordBuilder<ListAppsInput>("ListAppsInput").deny_unknown().build();
  return d;
}

const RecordDesc& WindowInfo::describe() {
  using W = WindowInfo;
  static const RecordDesc d = RecordBuilder<W>("WindowInfo")
                                  .req<&W::window_id>("window_id")
                                  .req<&W::pid>("pid", {.schema = window_pid_schema})
                                  .req<&W::app_name>("app_name")
                                  .req<&W::title>("title")
                                  .req<&W::bounds>("bounds")
                                  .req<&W::is_on_screen>("is_on_screen")
                                  .req<&W::z_index>("z_index", {.doc = kZIndexDoc, .schema = z_index_schema})
                                  .dflt<&W::layer>("layer", kOmit)
                                  .dflt<&W::minimized>("minimized", kOmit)
                                  .dflt<&W::current_space_id>("current_space_id", kOmit)
                                  .dflt<&W::on_current_space>("on_current_space", kOmit)
                                  .dflt<&W::space_ids>("space_ids", kOmit)
                                  .dflt<&W::kind>("kind", omit_doc(kWindowKindDoc))
                                  .build();
  return d;
}

const RecordDesc& ListWindowsOutput::describe() {
  static const RecordDesc d = RecordBuilder<ListWindowsOutput>("ListWindowsOutput")
                                  .req<&ListWindowsOutput::windows>("windows")
                                  .dflt<&ListWindowsOutput::current_space_id>("current_space_id", kOmit)
                                  .build();
  return d;
}

const RecordDesc& AppInfo::describe() {
  static const RecordDesc d = RecordBuilder<AppInfo>("AppInfo")
                                  .req<&AppInfo::pid>("pid")
                                  .req<&AppInfo::name>("name")
                                  .req<&AppInfo::running>("running")
                                  .req<&AppInfo::active>("active")
                                  .dflt<&AppInfo::bundle_id>("bundle_id", kOmit)
                                  .dflt<&AppInfo::launch_path>("launch_path", kOmit)
                                  .dflt<&AppInfo::kind>("kind", kOmit)
                                  .dflt<&AppInfo::last_used>("last_used", kOmit)
                                  .build();
  return d;
}

const RecordDesc& ListAppsOutput::describe() {
  static const RecordDesc d =
      RecordBuilder<ListAppsOutput>("ListAppsOutput").req<&ListAppsOutput::apps>("apps").build();
  return d;
}

ReadError check_list_windows_output(const Json& value) { return check_output<ListWindowsOutput>(value); }
ReadError check_list_apps_output(const Json& value) { return check_output<ListAppsOutput>(value); }

}  // namespace kiv::contract
