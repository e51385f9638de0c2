// A background drag whose start point lies under another window of the same
// application (its own dialog): the real gesture goes to that window, and
// the answer says so in its text and its evidence. Two plain windows of this
// process on the X11 test desktop stand for the application and its dialog;
// the dialog reads the press back.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/mpx_pool.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

xcb_window_t own_window(const x11::XConnection& c, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                        const std::string& title) {
  xcb_window_t id = xcb_generate_id(c.get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, id, c.root(), x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (auto atom = c.reply(xcb_intern_atom(c.get(), 0, 11, "_NET_WM_PID"), xcb_intern_atom_reply, "InternAtom"))
    xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, id, (*atom)->atom, XCB_ATOM_CARDINAL, 32, 1, &self);
  xcb_map_window(c.get(), id);
  return id;
}

// The button events each window received, as "window:code:detail".
std::vector<std::string> button_events(const x11::XConnection& c) {
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c.get())) {
      const int code = e->response_type & 0x7f;
      if (code == XCB_BUTTON_PRESS || code == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        out.push_back(std::to_string(b->event) + ":" + std::to_string(code) + ":" + std::to_string(b->detail));
      }
      std::free(e);
    }
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

TEST(DragRetarget, AStartUnderTheApplicationsOwnDialogIsReportedAsRetargeted) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto c = x11::XConnection::open();
  ASSERT_TRUE(c);
  // The application's window, and its dialog over the window's upper left.
  const xcb_window_t main = own_window(*c, 400, 300, 300, 200, "Drag target");
  const xcb_window_t dialog = own_window(*c, 420, 320, 120, 80, "Own dialog");
  ASSERT_TRUE(c->sync());
  std::this_thread::sleep_for(150ms);
  (void)button_events(*c);

  const auto self = static_cast<std::uint32_t>(::getpid());
  auto tool = drag::make_drag_tool(nullptr);
  struct Case {
    const char* name;
    double from_x, from_y, to_x, to_y;  // window-local pixels of `main`
    std::optional<xcb_window_t> retargeted_to;
    xcb_window_t pressed;  // the window that reads the press back
  } cases[] = {
      {"start under the dialog", 40, 40, 90, 60, dialog, dialog},
      {"start on the window itself", 200, 150, 250, 170, std::nullopt, main},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Json args{{"pid", self},         {"window_id", main}, {"from_x", k.from_x},
                    {"from_y", k.from_y},  {"to_x", k.to_x},    {"to_y", k.to_y},
                    {"duration_ms", 0},    {"steps", 2},        {"_native_window_pixels", true},
                    {"session", "retarget"}};
    auto r = call_tool(*tool, args);
    ASSERT_FALSE(r.error()) << result_text(r);
    const Json s = structured(r);
    EXPECT_EQ(s["path"], "mpx_pointer") << s.dump();
    const std::string sentence = "The point was under this application's own window " + std::to_string(dialog) +
                                 " \"Own dialog\" (retargeted_to), so the press went to that window.";
    if (k.retargeted_to) {
      EXPECT_EQ(s["retargeted_to"].dump(), Json({{"window_id", *k.retargeted_to}, {"title", "Own dialog"}}).dump())
          << s.dump();
      EXPECT_NE(result_text(r).find(sentence), std::string::npos) << result_text(r);
    } else {
      EXPECT_FALSE(s.contains("retargeted_to")) << s.dump();
      EXPECT_EQ(result_text(r).find("retargeted_to"), std::string::npos) << result_text(r);
    }
    const std::string w = std::to_string(k.pressed);
    EXPECT_EQ(button_events(*c), (std::vector<std::string>{w + ":4:1", w + ":5:1"}));
  }
  input::release_session_mpx("retarget");
  xcb_destroy_window(c->get(), dialog);
  xcb_destroy_window(c->get(), main);
  (void)c->sync();
}

}  // namespace
}  // namespace kiv::platform::test
