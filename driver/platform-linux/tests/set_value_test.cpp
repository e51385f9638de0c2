// Option picks and the set_value tool on the fixture's value window: text,
// numbers and options written through AT-SPI and read back over AT-SPI; a
// missing option, an element without a write route, a gone element; and the
// pure report rules (read-back matching, the file-chooser rule, notes).
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/element_ancestry.hpp"
#include "element/element_options.hpp"
#include "element/element_set_value.hpp"
#include "input/key_tap.hpp"
#include "input/keymap.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "session/action_scope.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/set_value_fallback.hpp"
#include "tools/set_value_report.hpp"
#include "tools/x11_ops.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// ---- pure rules ---------------------------------------------------------------

TEST(OptionRules, Matching) {
  struct Case {
    std::string wanted;
    std::vector<std::string> names;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {" green ", {"Red", "Green", "Blue"}, 1},
      {"Green", {"green", "Green"}, 1},  // exact first
      {"GREEN", {"green", "Green"}, 0},
      {"ÉCLAIR", {"Tart", "éclair"}, 1},  // full Unicode lower-casing
      {"Purple", {"Red", "Green"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(element::match_option(c.wanted, c.names), c.expected) << c.wanted;
  EXPECT_TRUE(element::is_option_role(" Menu Item "));
  EXPECT_TRUE(element::is_option_role("list item"));
  EXPECT_FALSE(element::is_option_role("menu"));
}

TEST(OptionRules, PickClassification) {
  using atspi::DbusError;
  using atspi::Outcome;
  const std::string label = "Selection.SelectChild(1)";
  auto selected = element::classify_pick(label, "Green", Outcome<bool>(true));
  ASSERT_TRUE(std::holds_alternative<element::OptionSelected>(selected));
  EXPECT_EQ(std::get<element::OptionSelected>(selected).name, "Green");

  struct Case {
    Outcome<bool> answer;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Outcome<bool>(false), "Selection.SelectChild(1) was refused for option \"Green\"", ErrorKind::plain},
      {Outcome<bool>(atspi::TimedOut{}), "Selection.SelectChild(1) for option \"Green\" did not answer in time",
       ErrorKind::option_pick_sent},
      {Outcome<bool>(DbusError{"org.freedesktop.DBus.Error.UnknownMethod", "no"}),
       "Selection.SelectChild(1) for option \"Green\" failed: org.freedesktop.DBus.Error.UnknownMethod: no",
       ErrorKind::plain},
      {Outcome<bool>(DbusError{"org.freedesktop.DBus.Error.Failed", "broke"}),
       "Selection.SelectChild(1) for option \"Green\" failed: org.freedesktop.DBus.Error.Failed: broke",
       ErrorKind::option_pick_sent},
  };
  for (const auto& c : cases) {
    auto r = element::classify_pick(label, "Green", c.answer);
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << c.text;
    EXPECT_EQ(std::get<Error>(r).message(), c.text);
    EXPECT_EQ(std::get<Error>(r).kind(), c.kind) << c.text;
  }
  EXPECT_EQ(element::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(SetValueReport, ReadBackRules) {
  using tools::WriteReport;
  auto report = [](std::string value, std::optional<std::string> back, bool chooser = false) {
    WriteReport r{7, std::move(value), "ax", std::move(back), chooser, false};
    return tools::set_value_result(r);
  };
  // Spaces around the read-back, and numbers within 1e-6, are confirmed.
  auto spaced = report("hello", std::string("  hello "));
  EXPECT_EQ(structured(spaced), Json::parse(R"({"path":"ax","verified":true,"effect":"confirmed"})"));
  EXPECT_EQ(result_text(spaced), "Set value of element [7] to 'hello' (path=ax); read back '  hello '.");
  EXPECT_EQ(structured(report("3", std::string("3.0000001")))["effect"], "confirmed");

  auto differs = report("3", std::string("3.1"));
  Json d = structured(differs);
  EXPECT_EQ(d["effect"], "suspected_noop");
  EXPECT_EQ(d["readback"], "3.1");
  EXPECT_EQ(d["escalation"]["recommended"], "px");
  EXPECT_EQ(result_text(differs),
            "Set value of element [7] to '3' (path=ax); but the element reads back '3.1' \xE2\x80\x94 the write may "
            "not have committed. Confirm with get_window_state or a screenshot.");

  auto none = report("x", std::nullopt);
  EXPECT_EQ(structured(none), Json::parse(R"({"path":"ax","verified":false,"effect":"unverifiable","readback":null})"));

  // The file-chooser rule holds only inside a file chooser.
  auto chooser = report("/home/u/report.txt", std::string("report.txt"), true);
  EXPECT_EQ(structured(chooser)["effect"], "confirmed");
  EXPECT_EQ(structured(chooser)["readback"], "report.txt");
  EXPECT_NE(result_text(chooser).find("a file chooser navigated"), std::string::npos);
  EXPECT_EQ(structured(report("/home/u/report.txt", std::string("report.txt"), false))["effect"], "suspected_noop");
  EXPECT_EQ(structured(report("/home/u/", std::string("u"), true))["effect"], "suspected_noop");
}

// set_value confirms a read-back with the one comparison the typing tools
// use: white space of any kind around either text (no-break and ideographic
// spaces included) is not part of the value, and the last path component
// confirms a path only inside a file chooser.
TEST(SetValueReport, ReadBackComparisonTable) {
  struct Case {
    const char* name;
    std::string value;
    std::string back;
    bool chooser;
    const char* effect;
  } cases[] = {
      {"trailing no-break space", "hello", "hello\xC2\xA0", false, "confirmed"},
      {"no-break spaces around the value", "\xC2\xA0hello\xC2\xA0", "hello", false, "confirmed"},
      {"ideographic space", "\xE3\x80\x80" "42", "42\xE3\x80\x80", false, "confirmed"},
      {"narrow no-break space around a number", "42\xE2\x80\xAF", "42.0000001", false, "confirmed"},
      {"a space inside is kept", "a b", "a\xC2\xA0" "b", false, "suspected_noop"},
      {"other text", "hello", "hello!", false, "suspected_noop"},
      {"a path outside a file chooser", "/home/u/report.txt", "report.txt", false, "suspected_noop"},
      {"a path inside a file chooser", "/home/u/report.txt", "report.txt", true, "confirmed"},
      {"a padded path inside a file chooser", "/home/u/report.txt\xE3\x80\x80", "\xC2\xA0report.txt", true,
       "confirmed"},
      {"a folder path inside a file chooser", "/home/u/", "u", true, "suspected_noop"},
      {"another name inside a file chooser", "/home/u/report.txt", "draft.txt", true, "suspected_noop"},
  };
  for (const auto& c : cases) {
    tools::WriteReport r{7, c.value, "ax", c.back, c.chooser, false};
    auto result = tools::set_value_result(r);
    EXPECT_EQ(structured(result)["effect"], c.effect) << c.name;
    EXPECT_EQ(structured(result)["verified"], std::string(c.effect) == "confirmed") << c.name;
  }
}

TEST(SetValueReport, NotesAndRefusals) {
  tools::WriteReport r{4, "Blue", "ax", std::string("Red"), false, false};
  auto sent = tools::option_pick_sent_result(r, "the option's action for option \"Blue\" did not answer in time");
  Json s = structured(sent);
  EXPECT_EQ(s["effect"], "unverifiable");
  EXPECT_FALSE(s.contains("escalation"));
  EXPECT_EQ(s["note"],
            "the option pick was sent, but the option's action for option \"Blue\" did not answer in time; it may have "
            "taken effect");
  EXPECT_NE(result_text(sent).find(" Note: the option pick was sent"), std::string::npos);
  EXPECT_FALSE(sent.error());

  auto missing = tools::option_not_found_result(
      4, element::no_such_option_error("Purple", {"Red", "Green"}).message());
  EXPECT_TRUE(missing.error());
  EXPECT_EQ(result_text(missing),
            "set_value: element [4] has no option \"Purple\"; options: \"Red\", \"Green\"; nothing was changed.");
  EXPECT_EQ(structured(missing)["code"], "option_not_found");

  auto unavailable = tools::set_value_unavailable_result(4, "no_value_route: cached element exposes nothing", false);
  EXPECT_EQ(structured(unavailable)["code"], "set_value_unavailable");
  EXPECT_EQ(structured(unavailable)["escalation"]["recommended"], "foreground");
  EXPECT_NE(structured(unavailable)["detail"].get<std::string>().find("/dev/uinput"), std::string::npos);
  auto wayland = tools::set_value_unavailable_result(4, "no_value_route: x", true);
  EXPECT_FALSE(structured(wayland).contains("escalation"));
  EXPECT_NE(structured(wayland)["detail"].get<std::string>().find("an X11 session"), std::string::npos);

  auto warned = tools::attach_warning(core::text_result("Done."), std::string("it may still be open"));
  EXPECT_EQ(result_text(warned), "Done. Warning: it may still be open.");
  EXPECT_TRUE(element::is_no_value_route("no_value_route: cached element exposes neither"));
  EXPECT_FALSE(element::is_no_value_route("no_value_rout"));
  EXPECT_FALSE(element::is_no_value_route("not_editable: no_value_route"));
}

// The fallback's warning keeps a failed focus restore next to a combo-box
// pick whose popup may still be open: neither hides the other.
TEST(SetValueReport, FallbackWarningKeepsBoth) {
  using W = std::optional<std::string>;
  struct Case {
    W pick, restore, expected;
  };
  const std::string pick = "closing the combo box popup after the pick failed (x), so it may still be open";
  const std::string restore = "the input was sent, but the prior focus could not be restored: not_restored (a)";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {pick, std::nullopt, pick},
      {std::nullopt, restore, restore},
      {pick, restore, pick + "; " + restore},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::fallback_warning(c.pick, c.restore), c.expected);
}

TEST(ElementPrechecks, RefusalsAndNoElement) {
  auto scope = tools::window_scope_refusal("click", 77, "element does not belong to the requested window");
  EXPECT_EQ(result_text(scope),
            "click: the element's membership in window_id 77 is unproven (element does not belong to the requested "
            "window); call get_window_state again");
  EXPECT_EQ(structured(scope)["refusal"]["code"], "window_scope_unproven");
  EXPECT_TRUE(scope.error());
  auto disabled = tools::element_disabled_refusal(12, 77, "type_text");
  Json s = structured(disabled);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "effect", "pid", "window_id", "action"}));
  EXPECT_EQ(s["action"], "type_text");
  // Without an element both steps proceed at once.
  EXPECT_FALSE(run_task(tools::run_blocking_membership_check("click", std::nullopt, 12)));
  EXPECT_FALSE(run_task(tools::run_blocking_atspi_check("click", std::nullopt, 12)));
}

// ---- on the desktop -------------------------------------------------------------

// An override-redirect window of this test process over `at` (screen
// pixels), above whatever the window manager raises.
xcb_window_t open_cover(const x11::XConnection& conn, const core::ElementRect& at) {
  const xcb_window_t cover = xcb_generate_id(conn.get());
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, cover, conn.root(), static_cast<std::int16_t>(at.x - 10),
                    static_cast<std::int16_t>(at.y - 10), static_cast<std::uint16_t>(at.width + 20),
                    static_cast<std::uint16_t>(at.height + 20), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn.get(), cover);
  (void)conn.sync();
  std::this_thread::sleep_for(200ms);
  return cover;
}

class ValueWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", "Values");
    ASSERT_NE(xid_, 0u);
    store_ = std::make_shared<core::SnapshotStore>("set-value-test");
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = store_;
    read();
  }
  void TearDown() override { shared_desktop().fixture_command("close Values"); }

  void read() {
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    read_ = read_window_elements(request, *store_, std::nullopt);
    ASSERT_TRUE(read_.snapshot_key) << read_.text;
  }
  const WindowElement* row(const std::string& role, const std::string& name = "") {
    for (const auto& e : read_.elements) {
      if (e.role == role && (name.empty() || e.name.value_or("") == name)) return &e;
    }
    ADD_FAILURE() << "no " << role << " \"" << name << "\" in\n" << read_.text;
    return nullptr;
  }
  // An element of the value window.
  std::optional<AtspiObjectRef> address(const std::string& role, const std::string& name = "") {
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string("Values"));
    if (!frame) return std::nullopt;
    if (role == "text") return text_field(frame->ref, name);
    auto found = find_element(frame->ref, role, name.empty() ? std::nullopt : std::optional<std::string>(name));
    if (!found) return std::nullopt;
    return found->ref;
  }
  // The text field below `root` that holds `value` (GTK leaves entries unnamed).
  std::optional<AtspiObjectRef> text_field(const AtspiObjectRef& root, const std::string& value, int depth = 0) {
    if (depth > 20) return std::nullopt;
    auto children = atspi::read_children(connection(), root);
    if (!children.ok()) return std::nullopt;
    for (const auto& child : children.value()) {
      auto proxy = atspi::bounded_accessible_proxy(connection(), child);
      if (!proxy.ok()) continue;
      auto role = atspi::bounded_get_role_name(proxy.value());
      if (role.ok() && role.value() == "text" && value_of(child) == std::optional<std::string>(value)) return child;
      if (auto deeper = text_field(child, value, depth + 1)) return deeper;
    }
    return std::nullopt;
  }
  core::ToolResult set(const WindowElement& e, Json value, Json extra = Json::object()) {
    auto tool = tools::make_set_value_tool(context_);
    Json args = {{"pid", pid_}, {"element_token", e.token}, {"value", std::move(value)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call_tool(*tool, args);
  }
  std::optional<std::string> value_of(const AtspiObjectRef& ref) {
    auto r = atspi::read_value(ref);
    if (!r) return std::nullopt;
    return *r;
  }
  // The foreground keyboard fallback's input for `target` of the fixture's
  // window, with `bounds` as the read recorded them.
  tools::FallbackInput foreground_fallback(const AtspiObjectRef& target,
                                           const decltype(tools::FallbackInput{}.element.bounds)& bounds,
                                           std::string value) const {
    tools::FallbackInput input;
    input.pid = pid_;
    input.window_id = xid_;
    input.element.accessible = core::AccessibleRef{target.bus_name, target.path};
    input.element.bounds = bounds;
    input.element.role = "text";
    input.value = std::move(value);
    input.foreground = true;
    return input;
  }
  static auto run_fallback(const tools::FallbackInput& input) {
    return session::run_action_step<tools::FallbackOutcome>(
        "set_value keyboard fallback", 12s,
        [&](const std::shared_ptr<session::ActionContext>&) { return tools::set_value_keyboard_fallback(input); });
  }
  // The value read back once the application handled the typed keys (it
  // handles them after they were sent): `want`, or what it last read.
  std::optional<std::string> read_back(const AtspiObjectRef& ref, const std::string& want) {
    std::optional<std::string> back;
    for (int i = 0; i < 30 && back != std::optional<std::string>(want); ++i) {
      std::this_thread::sleep_for(100ms);
      back = value_of(ref);
    }
    return back;
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::shared_ptr<core::SnapshotStore> store_;
  std::shared_ptr<core::PlatformToolContext> context_;
  WindowRead read_;
};

TEST_F(ValueWindow, OptionsOfComboAndListBox) {
  auto combo = address("combo box");
  ASSERT_TRUE(combo);
  auto picked = element::select_option(*combo, " green ");
  ASSERT_TRUE(std::holds_alternative<element::OptionSelected>(picked))
      << (std::holds_alternative<Error>(picked) ? std::get<Error>(picked).message() : "other");
  EXPECT_EQ(std::get<element::OptionSelected>(picked).name, "Green");
  EXPECT_EQ(value_of(*combo), std::optional<std::string>("Green"));

  auto missing = element::select_option(*combo, "Purple");
  ASSERT_TRUE(std::holds_alternative<element::NoSuchOption>(missing));
  EXPECT_EQ(std::get<element::NoSuchOption>(missing).names, (std::vector<std::string>{"Red", "Green", "Blue"}));
  // The popup is closed: none of its options shows.
  EXPECT_EQ(element::popup_options_showing(*combo).value(), false);

  auto list = address("list box");
  ASSERT_TRUE(list);
  auto in_list = element::select_option(*list, "BLUE");
  ASSERT_TRUE(std::holds_alternative<element::OptionSelected>(in_list));
  EXPECT_EQ(value_of(*list), std::optional<std::string>("Blue"));

  // A label has nothing to pick from.
  auto label = address("label", "Plain label");
  ASSERT_TRUE(label);
  EXPECT_TRUE(std::holds_alternative<element::NotApplicable>(element::select_option(*label, "x")));
}

TEST_F(ValueWindow, EntryRoutes) {
  auto combo = address("combo box");
  ASSERT_TRUE(combo);
  // No write route on a combo box: the option is picked instead.
  EXPECT_TRUE(element::set_value(static_cast<std::int32_t>(pid_), {combo, std::nullopt, std::nullopt}, "Blue"));
  EXPECT_EQ(value_of(*combo), std::optional<std::string>("Blue"));
  auto purple = element::set_value(static_cast<std::int32_t>(pid_), {combo, std::nullopt, std::nullopt}, "Purple");
  ASSERT_FALSE(purple);
  EXPECT_EQ(purple.error().message().rfind("no_such_option: no option \"Purple\"; options: ", 0), 0u);

  auto label = address("label", "Plain label");
  auto none = element::set_value(static_cast<std::int32_t>(pid_), {label, std::nullopt, std::nullopt}, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(element::is_no_value_route(none.error().message())) << none.error().message();

  // No address and no index.
  auto nothing = element::set_value(static_cast<std::int32_t>(pid_), {}, "x");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "observed element has no D-Bus address");
  EXPECT_EQ(nothing.error().kind(), ErrorKind::cached_element_gone);
}

TEST_F(ValueWindow, ToolWritesAndReadsBack) {
  const auto* entry = row("text", "hello");
  const auto* scale = row("slider");
  const auto* combo = row("combo box");
  ASSERT_TRUE(entry && scale && combo);
  auto entry_ref = address("text", "hello");
  ASSERT_TRUE(entry_ref);

  auto text = set(*entry, "world");
  EXPECT_FALSE(text.error()) << result_text(text);
  EXPECT_EQ(structured(text), Json::parse(R"({"path":"ax","verified":true,"effect":"confirmed"})"))
      << result_text(text);
  EXPECT_EQ(value_of(*entry_ref), std::optional<std::string>("world"));

  auto number = set(*scale, 17);  // a JSON number is written as its text
  EXPECT_EQ(structured(number)["effect"], "confirmed") << result_text(number);
  auto slider = address("slider");
  ASSERT_TRUE(slider);
  EXPECT_EQ(value_of(*slider), std::optional<std::string>("17.0"));

  auto picked = set(*combo, "Green");
  EXPECT_EQ(structured(picked)["effect"], "confirmed") << result_text(picked);
  EXPECT_EQ(value_of(*address("combo box")), std::optional<std::string>("Green"));

  auto missing = set(*combo, "Purple");
  EXPECT_TRUE(missing.error());
  EXPECT_EQ(structured(missing)["code"], "option_not_found") << result_text(missing);
  EXPECT_EQ(value_of(*address("combo box")), std::optional<std::string>("Green"));
}

TEST_F(ValueWindow, ToolRefusals) {
  const auto* entry = row("text", "hello");
  ASSERT_TRUE(entry);
  auto tool = tools::make_set_value_tool(context_);
  auto bad = call_tool(*tool, {{"pid", pid_}, {"element_token", entry->token}, {"value", true}});
  EXPECT_EQ(result_text(bad), "set_value: 'value' must be a string or a number.");
  EXPECT_EQ(structured(bad), Json::parse(R"({"code":"invalid_arguments"})"));
  auto no_element = call_tool(*tool, {{"pid", pid_}, {"value", "x"}});
  EXPECT_EQ(result_text(no_element), "set_value requires element_token to address the target element.");

  // A list row has no write route; without uinput or the foreground mode
  // there is no keyboard fallback.
  const auto* item = row("list item", "Red");
  ASSERT_TRUE(item);
  auto unavailable = set(*item, "x");
  EXPECT_EQ(structured(unavailable)["code"], "set_value_unavailable") << result_text(unavailable);
  EXPECT_EQ(structured(unavailable)["escalation"]["recommended"], "foreground");

  // An insensitive field is refused before anything is sent.
  const auto* locked = row("text", "locked");
  auto locked_ref = address("text", "locked");
  ASSERT_TRUE(locked && locked_ref);
  auto refused = set(*locked, "open");
  EXPECT_EQ(structured(refused)["code"], "element_disabled") << result_text(refused);
  EXPECT_EQ(value_of(*locked_ref), std::optional<std::string>("locked"));

  // The element is gone once its window is.
  shared_desktop().fixture_command("close Values");
  auto gone = set(*entry, "late");
  EXPECT_TRUE(gone.error());
  EXPECT_EQ(structured(gone)["code"], "stale_element_token") << result_text(gone);
}

TEST_F(ValueWindow, ComboPickThroughThePopupOptions) {
  auto combo = address("combo box");
  ASSERT_TRUE(combo);
  int escapes = 0;
  auto escape = [&]() -> Result<Done> {
    ++escapes;
    return Done{};
  };
  auto picked = tools::pick_combo_option(*combo, "blue", escape);
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_FALSE(*picked);
  EXPECT_EQ(value_of(*combo), std::optional<std::string>("Blue"));
  // The popup was never open, so no Escape was needed.
  EXPECT_EQ(escapes, 0);
  auto missing = tools::pick_combo_option(*combo, "Purple", escape);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no_such_option: no option \"Purple\"; options: \"Red\", \"Green\", \"Blue\"");
  EXPECT_EQ(value_of(*combo), std::optional<std::string>("Blue"));
}

TEST_F(ValueWindow, ForegroundKeyboardFallbackReplacesTheText) {
  const auto* entry = row("text", "hello");
  auto entry_ref = address("text", "hello");
  ASSERT_TRUE(entry && entry_ref && entry->bounds) << read_.text;
  auto done = run_fallback(foreground_fallback(*entry_ref, entry->bounds, "typed over"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_back(*entry_ref, "typed over"), std::optional<std::string>("typed over"));
  EXPECT_EQ(tools::fallback_path(false, true), "click_type_fg");
}

// The person's Caps Lock does not change what the fallback types: it is off
// while the text goes out and on again afterwards, and the field holds the
// value exactly as given.
TEST_F(ValueWindow, ForegroundKeyboardFallbackTypesTheValueUnderCapsLock) {
  const auto* entry = row("text", "hello");
  auto entry_ref = address("text", "hello");
  ASSERT_TRUE(entry && entry_ref && entry->bounds) << read_.text;
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  auto mapping = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(mapping) << mapping.error().message();
  auto caps_key = mapping->find(0xffe5);  // Caps_Lock
  ASSERT_TRUE(caps_key);
  const std::uint8_t caps = caps_key->first;
  auto caps_on = [&] {
    auto root = conn->root();
    auto reply = xcb_query_pointer_reply(conn->get(), xcb_query_pointer(conn->get(), root), nullptr);
    const bool on = reply != nullptr && (reply->mask & XCB_MOD_MASK_LOCK) != 0;
    std::free(reply);
    return on;
  };
  // Whatever happens, the shared desktop's Caps Lock ends off.
  struct CapsOff {
    std::function<void()> off;
    ~CapsOff() { off(); }
  } leave_off{[&] {
    if (caps_on()) (void)input::xtest_tap_key(conn->get(), caps);
  }};
  struct Case {
    const char* value;
  };
  const std::vector<Case> cases = {{"Mixed Case abc"}, {"UPPER lower 42!"}};
  std::string previous = "hello";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(input::xtest_tap_key_unless_caps_locked(conn->get(), caps));
    ASSERT_TRUE(caps_on());
    auto done = run_fallback(foreground_fallback(*entry_ref, entry->bounds, c.value));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_back(*entry_ref, c.value), std::optional<std::string>(c.value));
    // The person's Caps Lock is on again.
    EXPECT_TRUE(caps_on());
  }
}

// The fallback types only into the field its click focused: when the click
// lands on another control, or the target is not a text field, the target is
// not FOCUSED and EDITABLE and nothing is selected or typed.
TEST_F(ValueWindow, ForegroundKeyboardFallbackTypesOnlyIntoTheFocusedTarget) {
  const auto* entry = row("text", "hello");
  const auto* slider = row("slider");
  auto entry_ref = address("text", "hello");
  auto slider_ref = address("slider");
  ASSERT_TRUE(entry && slider && entry_ref && slider_ref && entry->bounds && slider->bounds) << read_.text;
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  struct Case {
    const char* name;
    AtspiObjectRef target;
    // A window of another client over the target that takes the click.
    bool covered;
  };
  // The slider is named as the target, and the click lands on it (the entry
  // would take the text without the check); then the entry is the target but
  // the click lands on a window over it.
  const std::vector<Case> cases = {
      {"target not editable", *slider_ref, false},
      {"click elsewhere", *entry_ref, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<xcb_window_t> cover;
    if (c.covered) {
      // The slider holds the window's focus, so only a click could give it
      // to the entry.
      auto grab = *connection().bus->new_call(slider_ref->bus_name, slider_ref->path, "org.a11y.atspi.Component",
                                              "GrabFocus");
      ASSERT_TRUE(connection().bus->call(grab, 3s).ok());
      std::this_thread::sleep_for(300ms);
      cover = open_cover(*conn, *entry->bounds);
    }
    auto done = run_fallback(foreground_fallback(c.target, std::nullopt, "typed over"));
    if (cover) {
      xcb_destroy_window(conn->get(), *cover);
      (void)conn->sync();
    }
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message().find("the click did not leave the field focused and editable"), std::string::npos)
        << done.error().message();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(value_of(*entry_ref), std::optional<std::string>("hello"));
  }
}

// The click goes where the element is now, not where the read saw it: with
// bounds recorded over the slider (a layout that changed since the read), the
// entry is still clicked, takes the text, and the slider keeps its value.
TEST_F(ValueWindow, ForegroundKeyboardFallbackClicksTheElementWhereItIsNow) {
  const auto* slider = row("slider");
  auto entry_ref = address("text", "hello");
  auto slider_ref = address("slider");
  ASSERT_TRUE(slider && entry_ref && slider_ref && slider->bounds) << read_.text;
  auto done = run_fallback(foreground_fallback(*entry_ref, slider->bounds, "typed over"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_back(*entry_ref, "typed over"), std::optional<std::string>("typed over"));
  auto level = value_of(*slider_ref);
  ASSERT_TRUE(level);
  EXPECT_EQ(std::stod(*level), 42.0);
}

TEST(PersistentActivation, ConfirmedOrRefused) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto activated = tools::x11_activate_window_persistent(shared_desktop().fixture_xid());
  ASSERT_TRUE(activated) << activated.error();
  // A window that does not exist is never reported as activated.
  auto missing = tools::x11_activate_window_persistent(0x7ffffe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window 8388606 does not exist");
}

TEST_F(ValueWindow, EnabledAndShowingChecks) {
  auto entry = address("text", "hello");
  auto locked = address("text", "locked");
  auto combo = address("combo box");
  ASSERT_TRUE(entry && locked && combo);
  EXPECT_EQ(element::element_enabled(*entry).value(), std::optional<bool>(true));
  EXPECT_EQ(element::element_enabled(*locked).value(), std::optional<bool>(false));
  EXPECT_TRUE(element::element_showing(*entry).value());
  // The items of the closed combo-box popup are not showing.
  auto item = find_element(*combo, "menu item", std::string("Blue"));
  ASSERT_TRUE(item);
  EXPECT_FALSE(element::element_showing(item->ref).value());
  // A destroyed element fails both checks with the gone error.
  shared_desktop().fixture_command("close Values");
  auto gone = element::element_enabled(*entry);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::cached_element_gone) << gone.error().message();
  auto gone_showing = element::element_showing(*entry);
  ASSERT_FALSE(gone_showing);
  EXPECT_EQ(gone_showing.error().kind(), ErrorKind::cached_element_gone);
}

TEST(FileChooser, ElementInsideIsKnown) {
  ASSERT_TRUE(x11_fixture_desktop());
  ASSERT_NE(open_fixture_window("chooser", "Save Draft"), 0u);
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto app = application_of(pid);
  ASSERT_TRUE(app);
  auto chooser = find_element(app->app.ref, "file chooser");
  ASSERT_TRUE(chooser);
  auto name_field = find_element(chooser->ref, "text");
  ASSERT_TRUE(name_field);
  EXPECT_TRUE(element::element_in_file_chooser(name_field->ref));
  auto main_entry = fixture_element("text");
  ASSERT_TRUE(main_entry);
  EXPECT_FALSE(element::element_in_file_chooser(main_entry->ref));
  shared_desktop().fixture_command("close Save Draft");
}

}  // namespace
}  // namespace kiv::platform::test
