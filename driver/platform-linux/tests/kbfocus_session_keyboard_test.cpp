// Background input through the session's own master pair (a key, typing, a
// click) and giving the masters back leave the target window's focus as
// they found it: afterwards the person (or a later action) can still give
// one of its widgets the focus, read back over AT-SPI. The XInput 2 focus
// events the window gets are recorded, so a failure shows which of them
// the toolkit saw.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// The XInput 2 focus events of one window, from every device, on a
// connection of the test's own.
class FocusEventLog {
 public:
  explicit FocusEventLog(xcb_window_t window) {
    auto c = x11::XConnection::open();
    if (!c) return;
    conn_.emplace(std::move(*c));
    auto version = xcb_input_xi_query_version_reply(conn_->get(), xcb_input_xi_query_version(conn_->get(), 2, 3),
                                                    nullptr);
    std::free(version);
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_FOCUS_IN | XCB_INPUT_XI_EVENT_MASK_FOCUS_OUT};
    (void)conn_->check(xcb_input_xi_select_events_checked(conn_->get(), window, 1, &mask.head), "XISelectEvents");
  }
  // The events so far, one line each: "in"/"out", the device, the detail.
  std::vector<std::string> drain() {
    if (!conn_) return {"<no connection>"};
    (void)conn_->sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      if ((e->response_type & 0x7f) == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
        if (ge->event_type == XCB_INPUT_FOCUS_IN || ge->event_type == XCB_INPUT_FOCUS_OUT) {
          auto* f = reinterpret_cast<xcb_input_focus_in_event_t*>(e);
          lines_.push_back(std::string(ge->event_type == XCB_INPUT_FOCUS_IN ? "in" : "out") + " device " +
                           std::to_string(f->deviceid) + " detail " + std::to_string(f->detail) + " mode " +
                           std::to_string(f->mode));
        }
      }
      std::free(e);
    }
    return lines_;
  }

 private:
  std::optional<x11::XConnection> conn_;
  std::vector<std::string> lines_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool has_focused_state(const AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
  if (!proxy.ok()) return false;
  auto st = atspi::bounded_get_state(proxy.value());
  return st.ok() && st.value().has(atspi::state::focused);
}

// Component.GrabFocus, without the driver's own read-back.
bool grab_focus(const AtspiObjectRef& ref) {
  auto call = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.Component", "GrabFocus");
  return connection().bus->call(call, 3s).ok();
}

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

void close_person() {
  (void)shared_desktop().fixture_command("close Person");
  eventually([] {
    for (const auto& w : x11::x11_list_windows(std::nullopt))
      if (w.title == "Person") return false;
    return true;
  });
}

bool top_level_focus_in(const x11::XConnection& conn, xcb_window_t window) {
  auto now = input::read_person_focus(conn);
  if (!now) return false;
  auto a = x11::window_ancestors(conn, now->focus, 64);
  auto b = x11::window_ancestors(conn, window, 64);
  return !a.empty() && !b.empty() && a.back() == b.back();
}

class SessionKeyboardFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    auto entry = fixture_element("text");
    ASSERT_TRUE(entry);
    entry_ = *entry;
    auto button = fixture_element("push button", std::string("Press me"));
    ASSERT_TRUE(button);
    button_ = *button;
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = static_cast<xcb_window_t>(shared_desktop().fixture_xid());
    saved_text_ = entry_text();
  }
  void TearDown() override {
    close_person();
    input::release_session_mpx(kSession);
    set_entry_text(saved_text_);
  }

  std::string entry_text() {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry_.ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  }
  void set_entry_text(const std::string& text) {
    auto set = *connection().bus->new_call(entry_.ref.bus_name, entry_.ref.path, "org.a11y.atspi.EditableText",
                                           "SetTextContents");
    set << text;
    (void)connection().bus->call(set, 3s);
  }

  // `element` takes the focus (its window is activated), asked again now
  // and then while the window manager settles after earlier tests: the
  // precondition of a case, not what it checks.
  void settle_focus_on(const FoundElement& element) {
    int polls = 0;
    ASSERT_TRUE(grab_focus(element.ref));
    ASSERT_TRUE(eventually([&] {
      if (has_focused_state(element.ref)) return true;
      if (++polls % 100 == 0) (void)grab_focus(element.ref);
      return false;
    }, 10s));
  }

  // The entry's point in the fixture window's own pixels.
  std::optional<std::pair<std::int32_t, std::int32_t>> entry_point() {
    auto ext = screen_extents(entry_.ref);
    auto pos = x11::x11_window_position(fixture_);
    if (!ext || !pos) return std::nullopt;
    return std::make_pair(static_cast<std::int32_t>(ext->x + ext->width / 2 - pos->x),
                          static_cast<std::int32_t>(ext->y + ext->height / 2 - pos->y));
  }

  static constexpr const char* kSession = "kbfocus";
  std::optional<x11::XConnection> conn_;
  FoundElement entry_, button_;
  std::uint32_t pid_ = 0;
  xcb_window_t fixture_ = 0;
  std::string saved_text_;
};

// Each case: the person's focus on the fixture's button (or in a window of
// their own), one background action through the session's master pair, the
// session's masters given back; then one grab each, asked once, must show
// the button and the entry focused, and the person's focus stayed where it
// was.
TEST_F(SessionKeyboardFocus, WidgetsTakeTheFocusAgainAfterBackgroundInputToTheirWindow) {
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("kbfocus");
  auto press_key = keyboard::make_press_key_tool(context);
  struct Case {
    const char* name;
    bool person_elsewhere;
    std::function<void()> act;
  };
  const auto press_end = [&] {
    auto r = call_tool(*press_key, Json{{"pid", pid_},
                                        {"window_id", fixture_},
                                        {"element_token", token_for(*context->snapshots, pid_, fixture_, entry_)},
                                        {"key", "End"},
                                        {"session", kSession}});
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(structured(r)["delivery_mode"], "background") << to_text(structured(r));
  };
  const Case cases[] = {
      {"key to the entry by element token", false, press_end},
      {"key to the entry by element token, the person elsewhere", true, press_end},
      {"typing into the window", false,
       [&] {
         auto typed = input::mpx_type_text(kSession, fixture_, "q");
         ASSERT_TRUE(typed) << typed.error().message();
       }},
      {"click on the entry", false,
       [&] {
         auto point = entry_point();
         ASSERT_TRUE(point);
         auto clicked = input::mpx_click(kSession, fixture_, point->first, point->second, 1, 1);
         ASSERT_TRUE(clicked) << clicked.error().message();
       }},
      {"the session's masters given back while their keyboard holds the window", false,
       [&] {
         auto devices = input::acquire_session_master(kSession);
         ASSERT_TRUE(devices) << devices.error().message();
         const auto keyboard = static_cast<xcb_input_device_id_t>(devices->master_keyboard);
         ASSERT_TRUE(conn_->check(xcb_input_xi_set_focus_checked(conn_->get(), fixture_, XCB_CURRENT_TIME, keyboard),
                                  "XISetFocus"));
         input::release_session_mpx(kSession);
         // Parked (or removed), it holds no window's focus.
         auto focus = input::master_keyboard_focus(*conn_, devices->master_keyboard);
         if (focus) EXPECT_EQ(*focus, static_cast<xcb_window_t>(XCB_WINDOW_NONE));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_focus_on(button_);
    xcb_window_t person = c.person_elsewhere ? open_person_window(*conn_, {1200, 700}) : fixture_;
    ASSERT_TRUE(top_level_focus_in(*conn_, person));
    FocusEventLog log(fixture_);
    c.act();
    input::release_session_mpx(kSession);
    EXPECT_TRUE(top_level_focus_in(*conn_, person)) << "the person's focus moved";
    if (c.person_elsewhere) close_person();
    set_entry_text(saved_text_);

    for (const auto* element : {&button_, &entry_}) {
      ASSERT_TRUE(grab_focus(element->ref));
      EXPECT_TRUE(eventually([&] { return has_focused_state(element->ref); }, 5s))
          << element->role << " not focused; focus events of the fixture window:\n" << joined(log.drain());
    }
  }
}

}  // namespace
}  // namespace kiv::platform::test
