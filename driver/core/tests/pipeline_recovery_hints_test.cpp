// Recovery hints: which builder answers, what it says, and where the hint,
// the next call and the "Next:" line go.
#include "kiv/core/pipeline/recovery_hints.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::J;

ToolResult refused_with(const char* structured, const char* text = "refused") {
  ToolResult r = error_result_from_str(text);
  r.set_structured(J(structured));
  return r;
}

const std::string F =
    "Retry with delivery_mode:\"foreground\" only if the user allows the window to come forward.";

TEST(RecoveryHints, MissingArgumentTextGainsCodeHintAndNextLine) {
  ToolResult r = error_result_from_str("click: Missing required parameter pid");
  recovery_hint_for("click", {}, r);
  EXPECT_EQ(to_text(*r.structured_json()), R"({"code":"invalid_arguments","hint":")" + std::string(kMissingArgumentHint) + R"("})");
  EXPECT_EQ(r.first_text()->text, "click: Missing required parameter pid\nNext: " + std::string(kMissingArgumentHint));
  ToolResult plain = error_result_from_str("something else");
  recovery_hint_for("click", {}, plain);
  EXPECT_FALSE(plain.structured.has_value());
}

TEST(RecoveryHints, ExistingHintKeptNextCallAddedAndRepeatedOnce) {
  ToolResult r = refused_with(R"({"status":"refused","refusal":{"code":"stale_element_token"},"hint":"Own hint."})");
  CallTarget t;
  t.pid = 3;
  t.window_id = 4;
  t.session = "s";
  recovery_hint_for("click", t, r);
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"status":"refused","refusal":{"code":"stale_element_token"},"hint":"Own hint.","next_call":{"tool":"get_window_state","arguments":{"pid":3,"window_id":4,"session":"s"}}})");
  EXPECT_EQ(r.first_text()->text, "refused\nNext: Own hint.");
  recovery_hint_for("click", t, r);  // a second pass finds the hint in the text
  EXPECT_EQ(r.first_text()->text, "refused\nNext: Own hint.");
}

TEST(RecoveryHints, UnverifiableGetsHintWithoutNextLine) {
  ToolResult r = text_result("sent");
  r.set_structured(J(R"({"effect":"unverifiable","window":{"pid":7,"window_id":9}})"));
  recovery_hint_for("type_text", {}, r);
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"effect":"unverifiable","window":{"pid":7,"window_id":9},"hint":"The text was delivered but not read back. Read the field before typing again, or it may be duplicated.","next_call":{"tool":"get_window_state","arguments":{"pid":7,"window_id":9,"since":"latest"}}})");
  EXPECT_EQ(r.first_text()->text, "sent");
}

TEST(RecoveryHints, UnknownCodesAndNumericCodes) {
  ToolResult unknown = refused_with(R"({"status":"refused","refusal":{"code":"no_such_code"}})");
  recovery_hint_for("click", {}, unknown);
  EXPECT_EQ(to_text(*unknown.structured_json()), R"({"status":"refused","refusal":{"code":"no_such_code"}})");
  ToolResult busy = refused_with(R"({"code":5,"refusal":{"code":"input_busy"}})");
  recovery_hint_for("click", {}, busy);
  EXPECT_EQ(busy.structured_json()->contains("hint"), false);  // input_busy has no row
  ToolResult perm = refused_with(R"({"code":5,"refusal":{"code":"permission_denied"}})");
  recovery_hint_for("click", {}, perm);
  EXPECT_EQ(perm.structured_json()->at("hint"),
            "This session's permission rules, or the user, refused the call. Do not retry it or work around it. Tell "
            "the user what was refused and ask them to allow it if the task needs it.");
}

struct HintCase {
  const char* tool;
  const char* structured;
  bool desktop;
  const char* hint;
  const char* next_call;  // "" for none
};

class Builders : public ::testing::TestWithParam<HintCase> {};

TEST_P(Builders, HintAndNextCall) {
  const auto& c = GetParam();
  ToolResult r = refused_with(c.structured);
  CallTarget t = parse_target_arg(J(R"({"pid":11,"window_id":22})"));
  t.desktop = c.desktop;
  recovery_hint_for(c.tool, t, r);
  const Json& s = *r.structured_json();
  EXPECT_EQ(s.value("hint", std::string()), c.hint);
  EXPECT_EQ(s.contains("next_call") ? to_text(s["next_call"]) : std::string(), c.next_call);
}

const char* kGws = R"({"tool":"get_window_state","arguments":{"pid":11,"window_id":22}})";
const char* kGwsNoTree =
    R"({"tool":"get_window_state","arguments":{"pid":11,"window_id":22,"include_accessibility_tree":false}})";
const char* kGwsLatest = R"({"tool":"get_window_state","arguments":{"pid":11,"window_id":22,"since":"latest"}})";

INSTANTIATE_TEST_SUITE_P(
    Table, Builders,
    ::testing::Values(
        HintCase{"scroll", R"({"code":"background_unavailable","reason":"the Electron shell"})", false,
                 "Electron windows drop background scrolling. Query get_window_state for the item and act by "
                 "element_token, or enlarge the window with set_window_frame. Retry with delivery_mode:\"foreground\" "
                 "only if the user allows the window to come forward.",
                 kGws},
        HintCase{"scroll", R"({"code":"background_unavailable","reason":"drag_and_drop_session"})", false,
                 "No drop landed: the drag-and-drop session did not end at the drop point. Try a route that is not a "
                 "drag first (Move button, menu item, shortcut). Retry with delivery_mode:\"foreground\" only if the "
                 "user allows the window to come forward.",
                 kGws},
        HintCase{"click", R"({"code":"background_unavailable"})", true,
                 "Desktop input uses the real pointer, so it has no background mode. To stay in the background, act "
                 "inside the window: target {kind:\"window\", pid, window_id} with pixels from its screenshot. "
                 "Foreground only if the user allows the pointer to move.",
                 kGwsNoTree},
        HintCase{"click", R"({"code":"background_unavailable","escalation":{"recommended":"page"}})", false,
                 "This is a web page: use the browser tools, which leave the user's pointer alone. Read it with "
                 "get_browser_state, then browser_click, browser_type or browser_pointer.",
                 R"({"tool":"get_browser_state","arguments":{"pid":11,"window_id":22}})"},
        HintCase{"click", R"({"code":"background_unavailable","reason":"windowserver_connection_invalid"})", false,
                 "The daemon has no valid WindowServer connection. Run the app-bundle daemon (not a bare `kiv-driver "
                 "serve`) and retry.",
                 ""},
        HintCase{"type_text", R"({"code":"type_text_incomplete","delivered_chars":12})", false,
                 "Only the first 12 characters landed. Read the field to confirm, then type only the missing rest; do "
                 "not resend it all.",
                 kGwsLatest},
        HintCase{"type_text", R"({"code":"type_text_incomplete","delivered_chars":-1})", false,
                 "Read the field to confirm, then type only the missing rest; do not resend it all.", kGwsLatest},
        HintCase{"browser_type",
                 R"({"refusal":{"code":"browser_input_incomplete","detail":{"delivered_chars":3,"requested_chars":8}}})",
                 false,
                 "Typing stopped after 3 of 8 characters. Read the field with get_browser_state, then type only what "
                 "is missing.",
                 R"({"tool":"get_browser_state","arguments":{"pid":11,"window_id":22}})"},
        HintCase{"click",
                 R"({"refusal":{"code":"browser_consent_required","detail":{"next_call":{"tool":"browser_prepare","arguments":{"a":1}}}}})",
                 false,
                 "Attach to this browser window first: make the browser_prepare call in next_call. It attaches, or "
                 "refuses with nothing changed and says why. Do not switch to desktop pointer tools; they move the "
                 "user's pointer.",
                 R"({"tool":"browser_prepare","arguments":{"a":1}})"},
        HintCase{"browser_prepare", R"({"code":"browser_requires_setup"})", false,
                 "No browser endpoint is attached to this window yet. Call browser_prepare with this pid and "
                 "window_id; it attaches, or refuses with nothing changed and says why. Do not switch to desktop "
                 "pointer tools.",
                 R"({"tool":"browser_prepare","arguments":{"pid":11,"window_id":22,"strategy":{"kind":"existing_profile"}}})"},
        HintCase{"click", R"({"code":"element_disabled","escalation":{"recommended":"foreground"}})", false,
                 "The app disables this control while it is behind the user's window. Use the same control by "
                 "element_token or invoke_menu. bring_to_front first only if the user allows the window to come "
                 "forward.",
                 kGws},
        HintCase{"click", R"({"error":{"code":"window_minimized"}})", false,
                 "The window is minimized, so input would miss. Restore it (bring_to_front only if the user allows "
                 "the window to come forward), then list the windows and retry.",
                 R"({"tool":"list_windows","arguments":{"pid":11}})"},
        HintCase{"click", R"({"code":"px_capture_unavailable"})", false,
                 "The window could not be captured. Check Screen Recording with check_permissions, and act by "
                 "element_token while it is missing.",
                 R"({"tool":"check_permissions","arguments":{"prompt":false}})"},
        HintCase{"browser_click", R"({"refusal":{"code":"browser_input_trust_unavailable","detail":{"alternative_route":"synthetic"}}})",
                 false,
                 "Trusted input is not available in the background here. For a ref, retry with "
                 "input_route:\"synthetic\" (a synthetic click). Foreground delivery only if the user allows the "
                 "window to come forward.",
                 ""}));

TEST(RecoveryHints, SessionEndedAndDesktopChangedNextCalls) {
  ToolResult ended = refused_with(R"({"status":"refused","refusal":{"code":"session_ended"}})");
  recovery_hint_for("click", {}, ended);
  EXPECT_EQ(to_text(ended.structured_json()->at("next_call")), R"({"tool":"start_session","arguments":{}})");

  ToolResult changed = refused_with(R"({"code":"desktop_changed"})");
  recovery_hint_for("click", parse_target_arg(J(R"({"scope":"desktop"})")), changed);
  EXPECT_EQ(to_text(changed.structured_json()->at("next_call")), R"({"tool":"get_desktop_state","arguments":{}})");

  ToolResult window_only = refused_with(R"({"code":"desktop_changed"})");
  recovery_hint_for("click", parse_target_arg(J(R"({"target":{"kind":"window","window_id":5}})")), window_only);
  EXPECT_FALSE(window_only.structured_json()->contains("next_call"));
}

TEST(RecoveryHints, TableListsEachCodeOnce) {
  std::set<std::string_view> seen;
  std::size_t codes = 0;
  for (const auto& row : recovery_hint_table())
    for (auto c : row.codes) {
      EXPECT_TRUE(seen.insert(c).second) << c;
      ++codes;
    }
  EXPECT_EQ(recovery_hint_table().size(), 53u);
  EXPECT_EQ(codes, 87u);
}

TEST(UnconfirmedHints, PerToolAndEffect) {
  RecoveryContext c;
  c.tool = "click";
  EXPECT_EQ(unconfirmed_action_hint(c, "suspected_noop")->hint,
            "The click probably did nothing. Read the window, then aim again from the fresh screenshot or use the "
            "element's own action (element_token).");
  EXPECT_EQ(unconfirmed_action_hint(c, "unverifiable")->hint,
            "The click was sent but nothing confirmed it. Read what changed before clicking again; a repeat can toggle "
            "or double-fire.");
  c.tool = "type_text_chars";
  EXPECT_EQ(unconfirmed_action_hint(c, "unverifiable")->hint,
            "The text was delivered but not read back. Read the field before typing again, or it may be duplicated.");
  c.tool = "mouse_button_down";
  EXPECT_EQ(unconfirmed_action_hint(c, "x")->hint,
            "The action was sent but not confirmed. Read what changed, or check a postcondition with verify_state, "
            "before repeating it.");
  c.tool = "browser_type";
  auto noop = unconfirmed_action_hint(c, "suspected_noop")->hint;
  c.tool = "browser_click";
  EXPECT_EQ(unconfirmed_action_hint(c, "suspected_noop")->hint, noop);
  c.tool = "get_window_state";
  EXPECT_FALSE(unconfirmed_action_hint(c, "unverifiable"));
  EXPECT_EQ(integer_arg_or_window_field(J(R"({"window":{"pid":7,"window_id":9}})"), "pid"), 7);
  EXPECT_EQ(integer_arg_or_window_field(J(R"({"pid":1.5})"), "pid"), std::nullopt);
}

}  // namespace
}  // namespace kiv::core
