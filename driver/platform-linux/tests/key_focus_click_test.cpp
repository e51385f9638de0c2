// The pixel focus form of press_key, hotkey and type_text on the test
// desktop: the point is clicked by the click tool's own call body (its
// coordinate frames, zoom and window checks, and its delivery), and the
// keys then go to the widget the click focused; a click the click tool
// refuses is the key tool's answer and no key goes. Read back over AT-SPI
// from the GTK fixture's entry while the person works in a second window,
// and on headless sway through the click tool's Wayland road.
// A Chromium-family target on native Wayland has its element clicked
// before a foreground hotkey.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "person_window_support.hpp"
#include "pointer/pointer_delivery.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr const char* kSession = "focus-click";

class PointFocusKeys : public ::testing::Test {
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
    button_ = fixture_element("push button", std::string("Press me"));
    ASSERT_TRUE(button_);
    saved_text_ = entry_text();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = shared_desktop().fixture_xid();
    // The focus click reads pixels of a screenshot this session took of the
    // window, at its own size.
    core::ScreenshotInput shot;
    shot.captured = true;
    ASSERT_TRUE(context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), fixture_,
                                                    std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                    false));
    auto e = screen_extents(entry_->ref);
    ASSERT_TRUE(e);
    auto origin = pointer::window_point_to_screen(fixture_, {0, 0});
    ASSERT_TRUE(origin);
    // The entry's middle, near its left end (where the caret goes after the
    // text when it is clicked).
    screen_x_ = e->x + std::min(e->width / 2, 40);
    screen_y_ = e->y + e->height / 2;
    window_x_ = screen_x_ - origin->first;
    window_y_ = screen_y_ - origin->second;
  }
  void TearDown() override {
    if (entry_) set_entry_text(saved_text_);
    close_person();
    input::release_session_mpx(kSession);
  }
  void close_person() {
    (void)shared_desktop().fixture_command("close Person");
    eventually([] {
      for (const auto& w : x11::x11_list_windows(std::nullopt))
        if (w.title == "Person") return false;
      return true;
    });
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
  // `ref` becomes the fixture's focus widget.
  void focus(const AtspiObjectRef& ref) {
    auto grab = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.Component", "GrabFocus");
    ASSERT_TRUE(connection().bus->call(grab, 3s).ok());
    // The window manager may hand the activation elsewhere meanwhile (the
    // previous case's window going away): the grab is asked again now and then.
    int polls = 0;
    ASSERT_TRUE(eventually([&] {
      auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
      if (!proxy.ok()) return false;
      auto st = atspi::bounded_get_state(proxy.value());
      if (st.ok() && st.value().has(atspi::state::focused)) return true;
      if (++polls % 100 == 0) {
        auto again = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.Component", "GrabFocus");
        (void)connection().bus->call(again, 3s);
      }
      return false;
    }, 10s));
  }
  // Where the person's keys go: the X input focus lies in `window` (after
  // input through a second master openbox may leave _NET_ACTIVE_WINDOW at 0
  // while the X focus is right).
  bool focus_in(xcb_window_t window) {
    auto now = input::read_person_focus(*conn_);
    if (!now) return false;
    auto chain = x11::window_ancestors(*conn_, now->focus);
    auto target_chain = x11::window_ancestors(*conn_, window);
    return !chain.empty() && !target_chain.empty() && chain.back() == target_chain.back();
  }

  Json target(Json extra) {
    Json args = {{"pid", pid_}, {"window_id", fixture_}, {"session", kSession}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }

  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::optional<FoundElement> entry_, button_;
  std::string saved_text_;
  std::uint32_t pid_ = 0;
  xcb_window_t fixture_ = 0;
  int screen_x_ = 0, screen_y_ = 0, window_x_ = 0, window_y_ = 0;
};

// The button holds the fixture's focus, so only the click at the entry
// brings the key there; the point is given in the window's pixels and, the
// click tool mapping it, in the desktop's. The person's window stays (or
// comes back) active.
TEST_F(PointFocusKeys, ThePointIsClickedByTheClickToolAndTheKeyGoesToItsWidget) {
  auto press = keyboard::make_press_key_tool(context_);
  auto hotkey = keyboard::make_hotkey_tool(context_);
  auto type = keyboard::make_type_text_tool(context_);
  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json keys;
    const char* mode;
    bool desktop_frame;
    std::string typed;
  } cases[] = {
      {"press_key background", *press, {{"key", "x"}}, "background", false, "x"},
      {"hotkey background", *hotkey, {{"keys", {"shift", "y"}}}, "background", false, "Y"},
      {"press_key foreground", *press, {{"key", "z"}}, "foreground", false, "z"},
      {"hotkey foreground", *hotkey, {{"keys", {"shift", "w"}}}, "foreground", false, "W"},
      {"press_key desktop frame", *press, {{"key", "d"}, {"coordinate_frame", "desktop"}}, "background", true, "d"},
      {"type_text background", *type, {{"text", "tb"}}, "background", false, "tb"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    close_person();
    set_entry_text("");
    focus(button_->ref);
    const xcb_window_t person = open_person_window(*conn_, {1200, 700});
    Json args = target(c.keys);
    args["delivery_mode"] = c.mode;
    args["x"] = c.desktop_frame ? screen_x_ : window_x_;
    args["y"] = c.desktop_frame ? screen_y_ : window_y_;
    auto r = call_tool(c.tool, args);
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_TRUE(eventually([&] { return entry_text() == c.typed; })) << entry_text() << " / " << result_text(r);
    EXPECT_TRUE(eventually([&] { return focus_in(person); }));
  }
}

// A click the click tool refuses is the key tool's result: no key goes to
// the entry, which holds the focus and would take one.
TEST_F(PointFocusKeys, AClickRefusalIsTheResultAndNoKeyGoes) {
  auto press = keyboard::make_press_key_tool(context_);
  auto hotkey = keyboard::make_hotkey_tool(context_);
  auto type = keyboard::make_type_text_tool(context_);
  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
    const char* code;
  } cases[] = {
      // No zoom image of this window was taken in this session.
      {"zoom, foreground", *hotkey,
       {{"keys", {"shift", "q"}}, {"x", 5}, {"y", 5}, {"from_zoom", true}, {"delivery_mode", "foreground"}},
       "zoom_context_missing"},
      {"zoom, type_text", *type, {{"text", "q"}, {"x", 5}, {"y", 5}, {"from_zoom", true}}, "zoom_context_missing"},
      // Far outside the fixture's window.
      {"outside the window", *press, {{"key", "q"}, {"x", 5000}, {"y", 5000}, {"delivery_mode", "background"}},
       "point_outside_window"},
  };
  set_entry_text("keep");
  focus(entry_->ref);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(c.tool, target(c.args));
    EXPECT_TRUE(r.error()) << result_text(r);
    EXPECT_EQ(structured(r)["code"], c.code) << result_text(r) << " " << structured(r).dump();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entry_text(), "keep");
}

// On native Wayland a foreground hotkey to a Chromium-family process first
// clicks its element: the point is computed in the element's window, and
// when that cannot be done the call ends with the reason and no key. A
// GTK process, press_key, or a hotkey in the background never take this
// step.
TEST(ChromiumElementClick, OnlyAForegroundHotkeyToAChromiumFamilyProcessClicksItsElement) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto gtk = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  ShellChild chromium("sleep 60; : --type=renderer");
  ASSERT_GT(chromium.pid(), 0);
  const auto renderer = static_cast<std::uint32_t>(chromium.pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  WaylandSessionScope scope;
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("chromium-click");
  auto token = [&](std::uint32_t pid) {
    core::CachedElement cached;
    cached.accessible = core::AccessibleRef{entry->ref.bus_name, entry->ref.path};
    cached.role = "text";
    cached.name = entry->name;
    auto table = std::make_shared<core::ElementTable>();
    (*table)[3] = cached;
    auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 77, table, std::nullopt,
                                                     core::ScreenshotInput{}, true);
    EXPECT_TRUE(stored);
    return stored ? core::element_token_text(stored->key, 3) : std::string();
  };
  auto hotkey = keyboard::make_hotkey_tool(context);
  auto press = keyboard::make_press_key_tool(context);
  // No compositor here places window 77: the element's point in it cannot
  // be computed, and that failure is the answer.
  actions::TargetDescription described;
  described.element = entry->ref;
  auto placed = actions::element_point_in_window(renderer, described, 77);
  ASSERT_FALSE(placed);
  const std::string unplaced = placed.error().message();
  struct Case {
    const char* name;
    core::DriverTool& tool;
    std::uint32_t pid;
    Json extra;
    bool clicked;  // the element point was asked for
  } cases[] = {
      {"hotkey, Chromium, foreground", *hotkey, renderer, {{"keys", {"ctrl", "a"}}, {"delivery_mode", "foreground"}},
       true},
      {"hotkey, GTK, foreground", *hotkey, gtk, {{"keys", {"ctrl", "a"}}, {"delivery_mode", "foreground"}}, false},
      {"press_key, Chromium, foreground", *press, renderer, {{"key", "a"}, {"delivery_mode", "foreground"}}, false},
      {"hotkey, Chromium, background", *hotkey, renderer, {{"keys", {"ctrl", "a"}}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args{{"pid", c.pid}, {"element_token", token(c.pid)}};
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    auto r = call_tool(c.tool, args);
    // Nothing can deliver keys here, so every case ends in an error; only
    // the element step names the window's missing geometry.
    EXPECT_TRUE(r.error()) << result_text(r);
    if (c.clicked) EXPECT_EQ(result_text(r), unplaced);
    else EXPECT_NE(result_text(r), unplaced);
  }
}


// On native Wayland (real headless sway) the point is clicked by the click
// tool's Wayland road before press_key and hotkey send their keys, so the
// keys reach the entry though the button held the window's focus; a point
// the click tool refuses sends nothing. sway's IPC only talks to its own
// user: the key half runs in a child process as that user.
TEST(PointFocusKeysSwayChild, Steps) {
  const char* steps = std::getenv("KIV_POINT_FOCUS_KEYS_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by PointFocusKeysSway as sway's user";
  std::istringstream in(steps);
  std::uint32_t fixture = 0;
  int ex = 0, ey = 0;
  in >> fixture >> ex >> ey;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  std::optional<std::uint64_t> con;
  for (int i = 0; i < 100 && !con; ++i) {
    if (auto windows = compositor::sway_windows(compositor::Clock::now() + 1s))
      for (const auto& w : *windows)
        if (static_cast<std::uint32_t>(w.pid) == fixture && w.width > 0) con = static_cast<std::uint64_t>(w.id);
    if (!con) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(con);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  // The focus click reads pixels of a screenshot this session took of the
  // window, at its own size.
  core::ScreenshotInput shot;
  shot.captured = true;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(fixture), *con,
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 false));
  auto press = keyboard::make_press_key_tool(context);
  auto hotkey = keyboard::make_hotkey_tool(context);
  const Json target = {{"pid", fixture}, {"window_id", *con}, {"x", ex}, {"y", ey}, {"delivery_mode", "foreground"}};

  // No zoom image of this window was taken: the click tool refuses and no
  // key goes.
  Json zoomed = target;
  zoomed["key"] = "q";
  zoomed["from_zoom"] = true;
  auto refused = call_tool(*press, zoomed);
  EXPECT_TRUE(refused.error()) << result_text(refused);
  EXPECT_EQ(structured(refused)["code"], "zoom_context_missing") << result_text(refused);

  Json key = target;
  key["key"] = "k";
  auto r = call_tool(*press, key);
  ASSERT_FALSE(r.error()) << result_text(r);
  Json chord = target;
  chord["keys"] = {"shift", "m"};
  r = call_tool(*hotkey, chord);
  ASSERT_FALSE(r.error()) << result_text(r);
}

TEST(PointFocusKeysSway, TheClickToolsWaylandClickFocusesTheEntryBeforeTheKeys) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  auto button = find_element(app->app.ref, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto call = [&](const AtspiObjectRef& ref, const char* interface, const char* method, const std::string* text) {
    auto m = *connection().bus->new_call(ref.bus_name, ref.path, interface, method);
    if (text) m << *text;
    return connection().bus->call(m, 3s).ok();
  };
  auto read = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  const std::string saved = read();
  const std::string empty;
  ASSERT_TRUE(call(entry->ref, "org.a11y.atspi.EditableText", "SetTextContents", &empty));
  ASSERT_TRUE(call(button->ref, "org.a11y.atspi.Component", "GrabFocus", nullptr));
  auto e = screen_extents(entry->ref);
  ASSERT_TRUE(e);
  // GTK on sway reports window-relative extents: the window pixels the
  // point takes (near the entry's left end).
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << e->x + std::min(e->width / 2, 40) << ' ' << e->y + e->height / 2;
  auto [status, output] =
      run_self_in_sway_session("PointFocusKeysSwayChild.Steps", {"KIV_POINT_FOCUS_KEYS_STEPS=" + steps.str()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_TRUE(eventually([&] { return read() == "kM"; })) << read();
  ASSERT_TRUE(call(entry->ref, "org.a11y.atspi.EditableText", "SetTextContents", &saved));
}

}  // namespace
}  // namespace kiv::platform::test
