// press_key, hotkey and type_text on the test desktop: every effect is read
// back from the fixture's entry over AT-SPI, and the person's active window
// is read before and after.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/key_outcomes.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr const char* kSession = "keys";

class KeyboardTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>();
    entry_ = fixture_element("text");
    ASSERT_TRUE(entry_);
    saved_text_ = entry_text();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = shared_desktop().fixture_xid();
  }
  void TearDown() override {
    // Other tests read the entry: its text goes back.
    if (entry_) set_entry_text(saved_text_);
    close_person();
    input::release_session_mpx(kSession);
  }

  std::string entry_text() {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry_->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  }
  void set_entry_text(const std::string& text) {
    auto set = *connection().bus->new_call(entry_->ref.bus_name, entry_->ref.path, "org.a11y.atspi.EditableText",
                                           "SetTextContents");
    set << text;
    (void)connection().bus->call(set, 3s);
  }
  // The entry becomes the fixture's focus widget (its window is activated).
  void focus_entry() {
    auto grab = *connection().bus->new_call(entry_->ref.bus_name, entry_->ref.path, "org.a11y.atspi.Component",
                                            "GrabFocus");
    ASSERT_TRUE(connection().bus->call(grab, 3s).ok());
    ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == fixture_; }));
    // The toolkit reports the focus a little after the window is active; a
    // window manager busy with the previous test's windows may hand the
    // activation elsewhere meanwhile, so the grab is asked again now and then.
    int polls = 0;
    ASSERT_TRUE(eventually([&] {
      auto proxy = atspi::bounded_accessible_proxy(connection(), entry_->ref);
      if (!proxy.ok()) return false;
      auto st = atspi::bounded_get_state(proxy.value());
      if (st.ok() && st.value().has(atspi::state::focused)) return true;
      if (++polls % 100 == 0) {
        auto again = *connection().bus->new_call(entry_->ref.bus_name, entry_->ref.path, "org.a11y.atspi.Component",
                                                 "GrabFocus");
        (void)connection().bus->call(again, 3s);
      }
      return false;
    }, 10s));
  }
  // The person works in a second window, the pointer far from the fixture.
  xcb_window_t person_window() { return open_person_window(*conn_, {1200, 700}); }
  std::optional<xcb_window_t> active() { return x11::root_active_window(*conn_); }
  // Later tests take the fixture's first window for its main one.
  void close_person() {
    (void)shared_desktop().fixture_command("close Person");
    eventually([] {
      for (const auto& w : x11::x11_list_windows(std::nullopt))
        if (w.title == "Person") return false;
      return true;
    });
  }
  void activate(xcb_window_t window) {
    auto now = active().value_or(0);
    if (now == window) return;
    EXPECT_TRUE(x11::request_window_activation(*conn_, window, now, session::Clock::now() + 1s));
    EXPECT_TRUE(eventually([&] { return active() == window; }));
  }
  // Where the person's keys go: the X input focus lies in `window`. (After
  // input through a second master openbox may leave _NET_ACTIVE_WINDOW at 0
  // while the X focus is right; the X focus decides where keys go.)
  bool focus_in(xcb_window_t window) {
    auto now = input::read_person_focus(*conn_);
    if (!now) return false;
    auto chain = x11::window_ancestors(*conn_, now->focus);
    auto target_chain = x11::window_ancestors(*conn_, window);
    return !chain.empty() && !target_chain.empty() && chain.back() == target_chain.back();
  }

  Json target(Json extra = Json::object()) {
    Json args = {{"pid", pid_}, {"window_id", fixture_}, {"session", kSession}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  // A successful action also carries the record the pipeline publishes its
  // outcome from.
  core::ToolResult call(const std::shared_ptr<core::DriverTool>& tool, const Json& args) {
    auto r = call_tool(*tool, args);
    if (!r.error()) {
      auto published = r;
      auto failure = core::publish_action_result(published);
      EXPECT_FALSE(failure) << *failure;
    }
    return r;
  }
  // An element token for the entry, as a window read would print it.
  std::string entry_token() {
    core::ElementTable table;
    core::CachedElement e;
    e.accessible = core::AccessibleRef{entry_->ref.bus_name, entry_->ref.path};
    e.role = "text";
    e.name = entry_->name;
    table[3] = e;
    auto stored = context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), fixture_,
                                                      std::make_shared<const core::ElementTable>(std::move(table)),
                                                      std::nullopt, core::ScreenshotInput{}, true);
    EXPECT_TRUE(stored);
    return core::element_token_text(stored ? stored->key : 0, 3);
  }

  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::optional<FoundElement> entry_;
  std::string saved_text_;
  std::uint32_t pid_ = 0;
  xcb_window_t fixture_ = 0;
};

TEST_F(KeyboardTools, BackgroundTypingReadsBackExactlyAndLeavesThePersonsFocus) {
  auto type = keyboard::make_type_text_tool(context_);
  focus_entry();
  for (const std::string text : {std::string("plain ASCII 123"), std::string("Grüße àéî"),
                                 std::string("emoji \xF0\x9F\x98\x80 ok")}) {
    set_entry_text("");
    // A fresh window each time: openbox ignores activation requests for a
    // window after input through a second master.
    close_person();
    xcb_window_t person = person_window();
    auto r = call(type, target({{"text", text}}));
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_TRUE(eventually([&] { return entry_text() == text; })) << "now: " << entry_text();
    EXPECT_TRUE(focus_in(person)) << "the person's keyboard focus moved";
    EXPECT_EQ(structured(r)["verified"], false);
    EXPECT_EQ(structured(r)["characters"], keyboard::count_characters(text)) << to_text(structured(r));
  }
}

// The target window's own focused field takes the text through AT-SPI.
TEST_F(KeyboardTools, TheFocusedFieldOfTheTargetWindowIsWrittenThroughAtspi) {
  auto type = keyboard::make_type_text_tool(context_);
  set_entry_text("");
  focus_entry();
  const std::string text = "by process \xC3\xA9";
  auto r = call(type, target({{"text", text}}));
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed 12 character(s) (via AT-SPI).");
  EXPECT_EQ(structured(r)["path"], "ax");
  EXPECT_TRUE(eventually([&] { return entry_text() == text; })) << entry_text();
}

// The process's focused field lies in another of its windows: the AT-SPI
// write by process must not take it, whatever window was asked for.
TEST_F(KeyboardTools, TheFocusedFieldOfAnotherWindowIsNeverWritten) {
  auto type = keyboard::make_type_text_tool(context_);
  set_entry_text("kept");
  focus_entry();
  xcb_window_t person = person_window();
  ASSERT_TRUE(x11::request_window_activation(*conn_, fixture_, person, session::Clock::now() + 1s));
  ASSERT_TRUE(eventually([&] { return active() == fixture_; }));
  auto r = call(type, {{"pid", pid_}, {"window_id", person}, {"session", kSession}, {"text", "zzz"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "key_events") << to_text(structured(r));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entry_text(), "kept");
  EXPECT_TRUE(focus_in(fixture_));
}

TEST_F(KeyboardTools, ElementTokenWritesAreConfirmedByReadBack) {
  auto type = keyboard::make_type_text_tool(context_);
  set_entry_text("start ");
  person_window();
  const std::string text = "é \xF0\x9F\x8E\x89 done";
  auto r = call(type, target({{"text", text}, {"element_token", entry_token()}}));
  ASSERT_FALSE(r.error()) << result_text(r);
  // Inserted at the caret, as typing would.
  EXPECT_NE(entry_text().find(text), std::string::npos) << entry_text();
  EXPECT_NE(entry_text().find("start "), std::string::npos) << entry_text();
  EXPECT_EQ(structured(r)["effect"], "confirmed") << to_text(structured(r));
  EXPECT_EQ(structured(r)["path"], "ax");
}

TEST_F(KeyboardTools, ControlCharactersAreRefusedAndNothingIsTyped) {
  auto type = keyboard::make_type_text_tool(context_);
  set_entry_text("kept");
  for (const char* bad : {"a\x01" "b", "\x1B[3~", "x\x7F"}) {
    auto r = call(type, target({{"text", bad}, {"element_token", entry_token()}}));
    EXPECT_TRUE(r.error());
    EXPECT_EQ(structured(r)["code"], "invalid_arguments") << bad;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entry_text(), "kept");
}

TEST_F(KeyboardTools, BackgroundChordsTakeEffectWithoutTheFocus) {
  auto press = keyboard::make_press_key_tool(context_);
  auto hotkey = keyboard::make_hotkey_tool(context_);
  set_entry_text("hello");
  focus_entry();
  xcb_window_t person = person_window();
  auto end = call(press, target({{"key", "End"}}));
  ASSERT_FALSE(end.error()) << result_text(end);
  auto back = call(press, target({{"key", "BackSpace"}}));
  ASSERT_FALSE(back.error()) << result_text(back);
  EXPECT_TRUE(eventually([&] { return entry_text() == "hell"; })) << entry_text();
  EXPECT_EQ(result_text(back).rfind("Pressed key 'BackSpace' as real key events through a virtual master keyboard", 0),
            0u)
      << result_text(back);

  // A chord: select everything, then the written key replaces it.
  auto all = call(hotkey, target({{"keys", {"ctrl", "a"}}}));
  ASSERT_FALSE(all.error()) << result_text(all);
  EXPECT_EQ(result_text(all).rfind("Pressed ctrl+a on pid " + std::to_string(pid_), 0), 0u);
  auto x = call(press, target({{"key", "shift+x"}}));
  ASSERT_FALSE(x.error()) << result_text(x);
  EXPECT_TRUE(eventually([&] { return entry_text() == "X"; })) << entry_text();
  EXPECT_TRUE(focus_in(person));

  // Window-manager chords never reach the window manager from here.
  auto wm = call(hotkey, target({{"keys", {"super", "d"}}}));
  EXPECT_TRUE(wm.error());
  EXPECT_EQ(structured(wm)["code"], "wm_chord_unavailable");
  EXPECT_EQ(entry_text(), "X");
}

TEST_F(KeyboardTools, ForegroundDeliveryRestoresThePersonsFocus) {
  auto press = keyboard::make_press_key_tool(context_);
  auto hotkey = keyboard::make_hotkey_tool(context_);
  auto type = keyboard::make_type_text_tool(context_);
  set_entry_text("old text");
  focus_entry();
  xcb_window_t person = person_window();
  auto all = call(hotkey, target({{"keys", {"ctrl", "a"}}, {"delivery_mode", "foreground"}}));
  ASSERT_FALSE(all.error()) << result_text(all);
  EXPECT_EQ(structured(all)["path"], "key_events_fg");
  // Where the keys' focus went (the target), and how the person's focus came back.
  EXPECT_EQ(structured(all)["focus_after"], "target") << to_text(structured(all));
  EXPECT_EQ(structured(all)["focus_outcome"], "restored") << to_text(structured(all));
  auto del = call(press, target({{"key", "Delete"}, {"delivery_mode", "foreground"}}));
  ASSERT_FALSE(del.error()) << result_text(del);
  EXPECT_TRUE(eventually([&] { return entry_text().empty(); })) << entry_text();
  EXPECT_EQ(active(), person);

  const std::string text = "Fg typed é";
  auto typed = call(type, target({{"text", text}, {"delivery_mode", "foreground"}}));
  ASSERT_FALSE(typed.error()) << result_text(typed);
  EXPECT_TRUE(eventually([&] { return entry_text() == text; })) << entry_text();
  // Under heavy load the guard's read-back can come before the window
  // manager settles; it then says not_restored, and the focus must still end
  // up back with the person.
  EXPECT_EQ(structured(typed)["focus_after"], "target") << to_text(structured(typed));
  const Json after = structured(typed)["focus_outcome"];
  EXPECT_TRUE(after == "restored" || after == "not_restored") << to_text(structured(typed));
  EXPECT_TRUE(eventually([&] { return active() == person; }));
}

TEST_F(KeyboardTools, DesktopRoadsTypeIntoTheFocusedApplication) {
  auto type = keyboard::make_type_text_tool(context_);
  auto press = keyboard::make_press_key_tool(context_);
  set_entry_text("");
  focus_entry();
  auto r = call(type, {{"scope", "desktop"}, {"text", "desk"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed text into the focused desktop application.");
  EXPECT_EQ(structured(r), Json::parse(R"({"scope":"desktop","path":"xtest","effect":"unverifiable"})"));
  auto k = call(press, {{"scope", "desktop"}, {"key", "BackSpace"}});
  ASSERT_FALSE(k.error()) << result_text(k);
  EXPECT_EQ(result_text(k), "Pressed desktop key 'BackSpace'.");
  EXPECT_TRUE(eventually([&] { return entry_text() == "des"; })) << entry_text();
}

}  // namespace
}  // namespace kiv::platform::test
