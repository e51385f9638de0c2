// The key tools' focus steps, on the GTK fixture read over AT-SPI, against
// stand-ins of what cannot run here: Hyprland's IPC and its input plug-in's
// lanes, and the driver's own compositor's inject socket. On Hyprland an
// element's window is activated by the plug-in before the element gets the
// accessibility focus, and a point is clicked through the click tool before
// the keys; the driver's compositor focuses an element or clicks a point in
// the window's own pixels. Every refusal leaves the keys unsent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "element/element_focus.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/key_focus_steps.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "lane_stand_in.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

constexpr std::uint64_t kWindow = 0xabc;
constexpr const char* kUnsupported = "foreground_unavailable (unsupported_operation): ";
constexpr const char* kForegroundOk = R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";

std::string client(std::uint64_t address, std::int64_t pid) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"t\",\"class\":\"c\",\"at\":[0,0],\"size\":[800,600],\"xwayland\":false}";
}

bool focused(const AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
  if (!proxy.ok()) return false;
  auto st = atspi::bounded_get_state(proxy.value());
  return st.ok() && st.value().has(atspi::state::focused);
}

std::string text_of(const AtspiObjectRef& ref) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), ref).value());
  auto text = atspi::bounded_text_proxy(proxies.value());
  if (!text.ok()) return "<no text>";
  auto t = atspi::bounded_get_text(text.value(), 0, -1);
  return t.ok() ? t.value() : std::string("<unreadable>");
}

void set_text(const AtspiObjectRef& ref, const std::string& value) {
  auto m = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.EditableText", "SetTextContents");
  m << value;
  (void)connection().bus->call(m, std::chrono::seconds(3));
}

bool grab(const AtspiObjectRef& ref) {
  element::FocusTarget t;
  t.address = ref;
  auto r = element::focus_element(kiv::testing::shared_desktop().fixture_pid(), t);
  return r && *r;
}

// An element token for `ref`, recorded as row 3 of a snapshot of (pid, window).
std::string token_for(core::SnapshotStore& store, std::uint32_t pid, std::uint64_t window, const FoundElement& e) {
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{e.ref.bus_name, e.ref.path};
  cached.role = e.role;
  cached.name = e.name;
  auto table = std::make_shared<core::ElementTable>();
  (*table)[3] = cached;
  auto stored = store.store_snapshot(static_cast<std::int32_t>(pid), window, table, std::nullopt,
                                     core::ScreenshotInput{}, true);
  EXPECT_TRUE(stored);
  return stored ? core::element_token_text(stored->key, 3) : std::string();
}

// Hyprland with the plug-in's production lanes (so the plug-in counts as
// present) and an admitted session of the caller.
class HyprlandFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("key-focus");
    auto e = fixture_element("text");
    ASSERT_TRUE(e);
    entry_ = *e;
    auto b = fixture_element("push button", std::string("Press me"));
    ASSERT_TRUE(b);
    button_ = *b;
  }

  struct StandIn {
    explicit StandIn(const std::string& clients, std::atomic<bool>& refuse_activate)
        : plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr),
          scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "focussig"}}),
          ipc(scope.dir() + "/hypr/focussig/.socket.sock",
              [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false),
          lanes(scope.dir() + "/hypr/focussig", false) {
      lanes.set_override([&refuse_activate](unsigned, const std::string& r) -> std::string {
        if (r.rfind("ACTIVATE", 0) == 0 && refuse_activate)
          return R"({"ok":false,"code":"activation_refused","detail":"the window cannot be activated"})";
        for (const char* verb : {"ACTIVATE", "KEY", "CLICK"})
          if (r.rfind(verb, 0) == 0) return kForegroundOk;
        return "";
      });
      session::detect_wayland_session();
    }
    ~StandIn() { lanes.hang_up_all(); }
    // The verbs of the input commands the plug-in received, in order.
    std::vector<std::string> commands() {
      std::vector<std::string> out;
      for (const auto& r : lanes.requests())
        for (const char* verb : {"ACTIVATE", "KEY", "CLICK"})
          if (r.rfind(std::string(verb) + " ", 0) == 0) out.push_back(verb);
      return out;
    }
    ScopedEnv plugin;
    WaylandSessionScope scope;
    SocketServer ipc;
    LaneStandIn lanes;
  };

  // Starts the caller's session; ended in TearDown.
  Json admitted(const std::string& label) {
    registry_ = core::process_session_registry();
    who_ = Json{{"session", label}, {"_transport_session_id", "conn:" + label}};
    auto started = core::start_session_call(
        *registry_, Json{{"session", label}, {"_public_session_label", label}, {"_transport_session_id", "conn:" + label}});
    EXPECT_FALSE(started.error()) << result_text(started);
    return who_;
  }
  void TearDown() override {
    if (registry_) core::end_session_call(*registry_, who_);
  }

  std::uint32_t pid_ = 0;
  std::shared_ptr<core::PlatformToolContext> context_;
  FoundElement entry_, button_;
  std::shared_ptr<core::SessionRegistry> registry_;
  Json who_;
  std::atomic<bool> refuse_activate_{false};
};

TEST_F(HyprlandFocus, AnElementsWindowIsActivatedBeforeItsFocusAndARefusalEndsTheCall) {
  StandIn s("[" + client(kWindow, pid_) + "]", refuse_activate_);
  Json args = admitted("focus-element");
  args["pid"] = pid_;
  args["element_token"] = token_for(*context_->snapshots, pid_, kWindow, entry_);
  args["key"] = "Home";
  args["delivery_mode"] = "foreground";
  auto press_key = keyboard::make_press_key_tool(context_);

  ASSERT_TRUE(grab(button_.ref));
  auto r = call_tool(*press_key, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_foreground_input);
  EXPECT_EQ(s.commands(), (std::vector<std::string>{"ACTIVATE", "KEY"}));
  EXPECT_TRUE(focused(entry_.ref));

  // The plug-in refuses to activate the window: its refusal is the result,
  // the element is not focused and no key goes.
  ASSERT_TRUE(grab(button_.ref));
  refuse_activate_ = true;
  r = call_tool(*press_key, args);
  EXPECT_TRUE(r.error());
  EXPECT_NE(result_text(r).find("the window cannot be activated"), std::string::npos) << result_text(r);
  EXPECT_EQ(s.commands(), (std::vector<std::string>{"ACTIVATE", "KEY", "ACTIVATE"}));
  EXPECT_FALSE(focused(entry_.ref));
  EXPECT_TRUE(focused(button_.ref));
}

// A point is clicked by the click tool in the foreground, then the chord
// goes; from_zoom reaches the click only as the boolean true (without a
// zoom image the click refuses, and so nothing is sent).
TEST_F(HyprlandFocus, APointIsClickedThroughTheClickToolBeforeTheKeys) {
  StandIn s("[" + client(kWindow, pid_) + "]", refuse_activate_);
  Json base = admitted("focus-point");
  base["pid"] = pid_;
  base["window_id"] = kWindow;
  base["x"] = 10;
  base["y"] = 20;
  base["delivery_mode"] = "foreground";
  auto hotkey = keyboard::make_hotkey_tool(context_);
  auto type_text = keyboard::make_type_text_tool(context_);
  // The click reads pixels of a screenshot this session took of the window.
  core::ScreenshotInput shot;
  shot.captured = true;
  ASSERT_TRUE(context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), kWindow,
                                                  std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                  false));

  Json args = base;
  args["keys"] = {"ctrl", "a"};
  args["from_zoom"] = "true";
  auto r = call_tool(*hotkey, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(s.commands(), (std::vector<std::string>{"CLICK", "KEY"}));
  int at_point = 0;
  for (const auto& line : s.lanes.requests())
    at_point += line.rfind("CLICK ", 0) == 0 && line.find(" 7 10 20 272 1") != std::string::npos;
  EXPECT_EQ(at_point, 1);

  args["from_zoom"] = true;
  r = call_tool(*hotkey, args);
  EXPECT_EQ(structured(r)["code"], "zoom_context_missing") << result_text(r);
  args = base;
  args["text"] = "ab";
  args["from_zoom"] = true;
  r = call_tool(*type_text, args);
  EXPECT_EQ(structured(r)["code"], "zoom_context_missing") << result_text(r);
  EXPECT_EQ(s.commands().size(), 2u);

  args.erase("from_zoom");
  r = call_tool(*type_text, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(s.commands(), (std::vector<std::string>{"CLICK", "KEY", "CLICK", "KEY", "KEY"}));
}

// The focus click's arguments: the click tool's own keys in their order,
// the caller's session and frame keys as given, from_zoom only when set.
TEST(KeyFocusClick, ArgumentsInTheirOrder) {
  const Json caller{{"key", "a"},          {"cursor_id", "c1"}, {"session", "s"}, {"scope", "window"},
                    {"_session_id", "s2"}, {"from_zoom", true}, {"x", 99}};
  struct Case {
    keyboard::FocusClick click;
    const char* dumped;
  } cases[] = {
      {{nullptr, &caller, kWindow, 1.5, 2, 7, true, true},
       R"({"pid":7,"x":1.5,"y":2.0,"delivery_mode":"foreground","window_id":2748,"session":"s","_session_id":"s2",)"
       R"("cursor_id":"c1","scope":"window","from_zoom":true})"},
      {{nullptr, nullptr, std::nullopt, 0, 0, 7, false, false},
       R"({"pid":7,"x":0.0,"y":0.0,"delivery_mode":"background"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyboard::focus_click_args(c.click).dump(), c.dumped);
}

// Without the plug-in, Hyprland's foreground key route has nothing to
// focus the target with: refused, with nothing sent and no element focused.
TEST_F(HyprlandFocus, WithoutThePluginTheFocusStepRefuses) {
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "nolanes"}});
  session::detect_wayland_session();
  ASSERT_TRUE(grab(button_.ref));
  const std::string token = token_for(*context_->snapshots, pid_, kWindow, entry_);
  auto press_key = keyboard::make_press_key_tool(context_);
  auto type_text = keyboard::make_type_text_tool(context_);
  const Json point{{"pid", pid_}, {"window_id", kWindow}, {"x", 5}, {"y", 5}, {"delivery_mode", "foreground"}};
  const Json element{{"pid", pid_}, {"element_token", token}, {"delivery_mode", "foreground"}};
  struct Case {
    core::DriverTool& tool;
    Json args;
    Json extra;
  } cases[] = {{*press_key, point, {{"key", "a"}}},
               {*press_key, element, {{"key", "a"}}},
               // (An element of a GTK process takes type_text's text through
               // AT-SPI before any focus step.)
               {*type_text, point, {{"text", "a"}}}};
  for (auto& c : cases) {
    Json args = c.args;
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) args[it.key()] = it.value();
    auto r = call_tool(c.tool, args);
    EXPECT_EQ(result_text(r), std::string(kUnsupported) + "production Hyprland input plugin is unavailable")
        << args.dump();
  }
  EXPECT_FALSE(focused(entry_.ref));
}

// On Hyprland in the foreground an AT-SPI write into a GTK entry is taken
// and read back; a Chromium-family or WebKitGTK process is typed into with
// keys instead (its page does not take such writes), the element focused
// first.
TEST_F(HyprlandFocus, BrowserEnginesAreTypedIntoWithKeys) {
  ShellChild chromium("sleep 60; : --type=renderer");
  ShellChild webkit("sleep 60; : WebKitWebProcess");
  ASSERT_GT(chromium.pid(), 0);
  ASSERT_GT(webkit.pid(), 0);
  const auto c_pid = static_cast<std::uint32_t>(chromium.pid());
  const auto w_pid = static_cast<std::uint32_t>(webkit.pid());
  StandIn s("[" + client(kWindow, pid_) + "," + client(0xc1, c_pid) + "," + client(0xc2, w_pid) + "]",
            refuse_activate_);
  const Json who = admitted("focus-engines");
  auto type_text = keyboard::make_type_text_tool(context_);
  const std::string saved = text_of(entry_.ref);

  struct Case {
    const char* name;
    std::uint32_t pid;
    std::uint64_t window;
    bool written;  // through AT-SPI, read back
  } cases[] = {{"GTK", pid_, kWindow, true}, {"Chromium", c_pid, 0xc1, false}, {"WebKitGTK", w_pid, 0xc2, false}};
  for (const auto& c : cases) {
    set_text(entry_.ref, "");
    Json args = who;
    args["pid"] = c.pid;
    // The element is the GTK fixture's entry in every case, so a write
    // would land and read back: only the process decides.
    args["element_token"] = token_for(*context_->snapshots, c.pid, c.window, entry_);
    args["text"] = "xy";
    args["delivery_mode"] = "foreground";
    const auto before = s.commands().size();
    auto r = call_tool(*type_text, args);
    ASSERT_FALSE(r.error()) << c.name << ": " << result_text(r);
    auto commands = s.commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<long>(before));
    if (c.written) {
      EXPECT_NE(result_text(r).find("via targeted AT-SPI"), std::string::npos) << c.name << ": " << result_text(r);
      EXPECT_EQ(text_of(entry_.ref), "xy") << c.name;
      EXPECT_TRUE(commands.empty()) << c.name;
    } else {
      EXPECT_EQ(text_of(entry_.ref), "") << c.name;
      EXPECT_EQ(commands, (std::vector<std::string>{"ACTIVATE", "KEY", "KEY"})) << c.name;
      ASSERT_TRUE(r.execution) << c.name;
      EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_foreground_input) << c.name;
    }
  }
  set_text(entry_.ref, saved);
}

// On Hyprland in the foreground a type_text call without a session label
// has no session cursor to glide: the call's own cursor (its cursor key) is
// told the target window and moved to where the text goes (here, with no
// element or point and a window of unknown size, where it last was), and
// then the input plug-in's admission refuses the call, so no key goes.
TEST_F(HyprlandFocus, WithoutASessionLabelTheCallsOwnCursorMovesBeforeTheRefusal) {
  StandIn s("[" + client(kWindow, pid_) + "]", refuse_activate_);
  auto type_text = keyboard::make_type_text_tool(context_);
  struct Case {
    const char* name;
    Json args;
    std::string cursor;  // the key the call's cursor goes by
  } cases[] = {
      {"cursor_id", {{"cursor_id", "tt-no-label"}}, "tt-no-label"},
      {"no cursor key", Json::object(), "default"},
  };
  const pointer::ScreenPoint last{33, 44};
  for (auto& c : cases) {
    pointer::forget_agent_cursor(c.cursor);
    pointer::move_agent_cursor_to(c.cursor, last);
    CursorRecorder recorder(c.cursor);
    Json args = c.args;
    args["pid"] = pid_;
    args["window_id"] = kWindow;
    args["text"] = "ab";
    args["delivery_mode"] = "foreground";
    auto r = call_tool(*type_text, args);
    EXPECT_EQ(result_text(r), std::string(kUnsupported) + "authenticated admitted lifecycle required") << c.name;
    EXPECT_TRUE(s.commands().empty()) << c.name;
    const auto rows = recorder.rows();
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.front(), "window " + std::to_string(kWindow)) << c.name;
    auto cursor = pointer::agent_cursor_entry(c.cursor);
    ASSERT_TRUE(cursor && cursor->position) << c.name;
    EXPECT_EQ(*cursor->position, last) << c.name;
    pointer::forget_agent_cursor(c.cursor);
  }
}

// The driver's own compositor: an element the toolkit will not focus, one
// that is gone, and a desktop-frame point that cannot be placed in the
// window on native Wayland, end the call with nothing sent; a window point
// is clicked in the window's own coordinates.
TEST(CompositorKeyFocus, RefusalsSendNothingAndWindowPointsAreClickedInWindowCoordinates) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  // Earlier tests may have pressed the button, which renames the label.
  ASSERT_TRUE(desk.fixture_command("label Ready"));
  auto label = fixture_element("label", std::string("Ready"));
  ASSERT_TRUE(label);
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [](const std::string& line) { return line == "kiv-inject v1" ? std::string("kiv-inject v1\n") : "ok\n"; }, true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("compositor-focus");
  const std::string token = token_for(*context->snapshots, pid, desk.fixture_xid(), *label);
  const FoundElement gone{AtspiObjectRef{label->ref.bus_name, "/org/a11y/atspi/accessible/99999999"}, "text", "gone"};
  const std::string stale = token_for(*context->snapshots, pid, 78, gone);
  auto press_key = keyboard::make_press_key_tool(context);
  auto hotkey = keyboard::make_hotkey_tool(context);
  auto type_text = keyboard::make_type_text_tool(context);
  const std::string unmapped = "desktop-frame coordinates could not be mapped into window 77: ";

  struct Case {
    core::DriverTool& tool;
    Json args;
    std::string text;  // exact, or the prefix for the unmapped point
  } cases[] = {
      {*press_key, {{"key", "a"}, {"element_token", token}}, "AT-SPI Component.GrabFocus returned false for element 3"},
      {*hotkey, {{"keys", {"ctrl", "a"}}, {"element_token", token}},
       "AT-SPI Component.GrabFocus returned false for element 3"},
      {*press_key, {{"key", "a"}, {"element_token", stale}},
       "focus: stale_element_token: observed AT-SPI object [3] is no longer present ("},
      {*press_key, {{"key", "a"}, {"window_id", 77}, {"x", 5}, {"y", 5}, {"coordinate_frame", "desktop"}}, unmapped},
      {*type_text, {{"text", "a"}, {"window_id", 77}, {"x", 5}, {"y", 5}, {"scope", "desktop"}}, unmapped},
  };
  for (auto& c : cases) {
    Json args = c.args;
    args["pid"] = pid;
    const auto before = inject.requests().size();
    auto r = call_tool(c.tool, args);
    EXPECT_TRUE(r.error()) << args.dump();
    EXPECT_EQ(result_text(r).substr(0, c.text.size()), c.text) << result_text(r);
    auto all = inject.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    EXPECT_TRUE(sent.empty()) << args.dump() << ": " << sent.front();
  }

  // A point in the window's screenshot pixels (taken at half size), and one
  // in the pixels of a zoom into it (origin 100,50, half a pixel each), are
  // clicked at the window's own coordinates before the key.
  core::ScreenshotInput shot;
  shot.captured = true;
  shot.pixel_scale = 2;
  shot.width = 400;
  shot.height = 300;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 79,
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 true));
  auto frame = context->snapshots->resolve_window_pixel_frame(static_cast<std::int32_t>(pid), 79, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<core::WindowPixelFrame>(frame));
  const auto& f = std::get<core::WindowPixelFrame>(frame);
  ASSERT_TRUE(context->snapshots->record_zoom_context(
      static_cast<std::int32_t>(pid), core::SessionWindowFrame{static_cast<std::int32_t>(pid), 79, f.frame_id,
                                                               f.pixel_scale, f.snapshot_key},
      std::nullopt, 100, 50, 0.5));
  const std::string who = "root:" + std::to_string(pid);
  for (const bool zoom : {false, true}) {
    Json args{{"key", "F5"}, {"pid", pid}, {"window_id", 79}, {"x", 10}, {"y", 12}};
    if (zoom) args["from_zoom"] = true;
    const auto before = inject.requests().size();
    auto r = call_tool(*press_key, args);
    EXPECT_FALSE(r.error()) << result_text(r);
    auto all = inject.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    const std::string at = zoom ? " 0 105.0 56.0" : " 0 20.0 24.0";
    EXPECT_EQ(sent, (std::vector<std::string>{"m " + who + at, "b " + who + " 0 272 1", "b " + who + " 0 272 0",
                                              "k " + who + " F5"}));
  }
}

// Before a key tool sends anything the session's agent cursor glides to the
// element the keys go to, told the target window first.
TEST(KeyToolGlide, TheCursorGlidesToTheNamedElementBeforeTheKeys) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto extents = screen_extents(entry->ref);
  ASSERT_TRUE(extents);
  const std::string session = "key-glide";
  pointer::forget_agent_cursor(session);
  CursorRecorder recorder(session);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("key-glide");
  const std::string token = token_for(*context->snapshots, pid, desk.fixture_xid(), *entry);
  auto press_key = keyboard::make_press_key_tool(context);
  // End moves only the caret: the entry's text stays as other tests left it.
  auto r = call_tool(*press_key, Json{{"pid", pid},
                                      {"window_id", desk.fixture_xid()},
                                      {"element_token", token},
                                      {"key", "End"},
                                      {"session", session}});
  EXPECT_FALSE(r.error()) << result_text(r);
  const pointer::ScreenPoint centre{extents->x + extents->width / 2.0, extents->y + extents->height / 2.0};
  const auto rows = recorder.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), "window " + std::to_string(desk.fixture_xid()));
  auto cursor = pointer::agent_cursor_entry(session);
  ASSERT_TRUE(cursor && cursor->position);
  EXPECT_EQ(*cursor->position, centre);
  pointer::forget_agent_cursor(session);
  input::release_session_mpx(session);
}

}  // namespace
}  // namespace kiv::platform::test
