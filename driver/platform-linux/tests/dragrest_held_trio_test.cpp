// The held-button trio's rules and its desktop frame: which cursor a call
// speaks for, the target checks of the later calls (each answer carrying the
// held state, the record untouched by a refusal), a press into a window the
// Wayland compositor cannot place, and on the X11 test desktop a press and a
// release given in desktop pixels that move the fixture's slider (read back
// over AT-SPI) with the person's pointer left alone.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "actions/held_buttons.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "pointer/unmapped_point.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

struct Trio {
  std::shared_ptr<core::PlatformToolContext> context = std::make_shared<core::PlatformToolContext>();
  std::shared_ptr<actions::HeldButtonTable> table = drag::held_button_table(context);
  std::shared_ptr<core::DriverTool> down = drag::make_mouse_button_down_tool(context);
  std::shared_ptr<core::DriverTool> move = drag::make_mouse_drag_tool(context);
  std::shared_ptr<core::DriverTool> up = drag::make_mouse_button_up_tool(context);
};

// The state without its countdown, which moves with the clock.
Json state_of(const core::ToolResult& r) {
  Json s = structured(r);
  if (s.is_object()) s.erase("hold_expires_in_ms");
  return s;
}

TEST(DragrestHeldTrio, CursorKeysTargetChecksAndStateAnswers) {
  Trio trio;
  const actions::HeldButton held{0x400001, 100, 200, 4242, actions::MouseButton::middle};
  const Json held_state{{"cursor_id", "k"},     {"held", true}, {"pid", 4242}, {"window_id", 0x400001},
                        {"button", "middle"}, {"x", 100.0},   {"y", 200.0}};

  // The key: session first, then _session_id, then cursor_id, else
  // "default"; an empty string does not count. A second press for a key
  // that holds a button is refused before anything else is read.
  struct KeyCase {
    Json args;
    std::string key;
  };
  for (const auto& c : {KeyCase{Json::object(), "default"}, KeyCase{{{"session", "k"}, {"cursor_id", "b"}}, "k"},
                        KeyCase{{{"session", ""}, {"cursor_id", "k"}}, "k"},
                        KeyCase{{{"_session_id", "k"}, {"cursor_id", "b"}}, "k"}}) {
    trio.table->record(c.key, held);
    auto r = call_tool(*trio.down, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r), "Cursor '" + c.key + "' already has a held mouse button. Call mouse_button_up first.");
    Json expected = held_state;
    expected["cursor_id"] = c.key;
    EXPECT_EQ(state_of(r).dump(), expected.dump()) << c.args.dump();
    EXPECT_EQ(trio.table->find(c.key), held);
    trio.table->forget(c.key);
  }

  // The press's own argument refusals (nothing held).
  struct Refusal {
    Json args;
    std::string text;
  };
  for (const auto& c : {Refusal{{{"pid", -1}, {"window_id", 1}}, "Missing required integer field: pid"},
                        Refusal{{{"pid", 4294967296LL}, {"window_id", 1}}, "Field pid is out of range for u32: 4294967296"},
                        Refusal{{{"pid", 1}, {"window_id", 1.5}}, "window_id is required on Linux."},
                        Refusal{{{"pid", 1}, {"window_id", -1}}, "window_id is required on Linux."}}) {
    auto r = call_tool(*trio.down, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r), c.text) << c.args.dump();
    EXPECT_FALSE(trio.table->find("default"));
  }

  // The later calls check pid and window_id against the hold; every refusal
  // carries the held state and leaves the record as it was.
  trio.table->record("k", held);
  const std::string wrong_type = "Field pid has wrong type \u2014 expected integer";
  for (const auto& c : {Refusal{{{"pid", -1}}, wrong_type}, Refusal{{{"pid", "4242"}}, wrong_type},
                        Refusal{{{"pid", 4294967296LL}}, "Field pid is out of range for u32: 4294967296"},
                        Refusal{{{"pid", 7}}, "Cursor 'k' is holding a button for pid 4242, not pid 7."},
                        Refusal{{{"pid", 4242}, {"window_id", 5}},
                                "Cursor 'k' is holding a button for window_id 4194305, not 5."}}) {
    for (auto* tool : {trio.up.get(), trio.move.get()}) {
      Json args = c.args;
      args["session"] = "k";
      args["x"] = 1;
      args["y"] = 2;
      auto r = call_tool(*tool, args);
      EXPECT_TRUE(r.error()) << args.dump();
      EXPECT_EQ(result_text(r), c.text) << args.dump();
      EXPECT_EQ(state_of(r).dump(), held_state.dump()) << args.dump();
      EXPECT_EQ(trio.table->find("k"), held);
    }
  }
  trio.table->forget("k");

  // Nothing held (native Wayland input off): the release names the key and
  // answers the empty state.
  auto none = call_tool(*trio.up, Json::object());
  EXPECT_TRUE(none.error());
  EXPECT_EQ(result_text(none), "No mouse button is currently held for cursor 'default'.");
  EXPECT_EQ(structured(none).dump(),
            R"({"cursor_id":"default","held":false,"pid":null,"window_id":null,"button":null,"x":null,"y":null,)"
            R"("hold_expires_in_ms":null})");
}

// A release point in desktop pixels that cannot be placed in the held window
// reads as an unmapped point whatever failed, a time-out or a refused route
// included (the press keeps those outcomes); the failure's text is kept.
TEST(DragrestHeldTrio, AnUnmappedReleasePointNamesTheWindowAndTheFailure) {
  for (const std::string failure :
       {"foreground_timeout: the call ran out of time, so no further input was sent",
        "foreground_unavailable: no compositor reports where window 77 is",
        "niri cannot map desktop-frame coordinates into window 77, because it does not report whether the window "
        "moved since the get_desktop_state screenshot; act at desktop scope without pid and window_id, or pass "
        "window-local coordinates",
        "TranslateCoordinates failed: X error 3 (BadWindow)"}) {
    auto r = drag::unmapped_release_point_result(77, failure);
    EXPECT_TRUE(r.error()) << failure;
    EXPECT_EQ(result_text(r), "desktop-frame coordinates could not be mapped into window 77: " + failure);
    EXPECT_FALSE(r.structured_json()) << failure;
    // The press keeps the outcome of a time-out or a refused route.
    auto pressed = pointer::unmapped_desktop_point_result(77, Error(failure));
    EXPECT_EQ(result_text(pressed) == result_text(r), failure.rfind("foreground_", 0) != 0) << failure;
  }
}

// Native Wayland with no compositor that places the window: the press is
// refused with the recovery outcome before any input, and nothing is held.
TEST(DragrestHeldTrio, AWindowTheCompositorCannotPlaceGetsNoPress) {
  WaylandSessionScope wayland;
  Trio trio;
  auto r = call_tool(*trio.down, Json{{"session", "unplaced"},
                                      {"pid", static_cast<std::int64_t>(::getpid())},
                                      {"window_id", 77},
                                      {"x", 3},
                                      {"y", 4},
                                      {"_native_window_pixels", true}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "foreground_unavailable: no compositor reports where window 77 is");
  EXPECT_EQ(structured(r)["code"], "foreground_unavailable");
  EXPECT_EQ(structured(r)["effect"], "none");
  EXPECT_EQ(structured(r)["held"], false);
  EXPECT_EQ(structured(r)["cursor_id"], "unplaced");
  EXPECT_FALSE(trio.table->find("unplaced"));
}

std::optional<double> slider_value(const FoundElement& slider) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider.ref).value());
  auto value = atspi::bounded_value_proxy(proxies.value());
  if (!value.ok()) return std::nullopt;
  auto v = atspi::bounded_value_property(value.value(), "CurrentValue");
  if (!v.ok()) return std::nullopt;
  return v.value();
}

void set_slider(const FoundElement& slider, double v) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider.ref).value());
  if (auto value = atspi::bounded_value_proxy(proxies.value()); value.ok())
    (void)atspi::bounded_set_current_value(value.value(), v);
}

std::pair<int, int> core_pointer(const x11::XConnection& conn) {
  auto p = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return {-1, -1};
  return {(*p)->root_x, (*p)->root_y};
}

// Desktop pixels in, window pixels recorded: the press and the release are
// placed by the window's origin on the root, and the slider follows.
TEST(DragrestHeldTrio, DesktopPixelsPressAndReleaseTheSlider) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const auto fixture = shared_desktop().fixture_xid();
  auto slider = fixture_element("slider");
  ASSERT_TRUE(slider);
  auto ext = screen_extents(slider->ref);
  ASSERT_TRUE(ext);
  auto origin = drag::window_point_to_root(fixture, 0, 0);
  ASSERT_TRUE(origin);
  const double mid_y = ext->y + ext->height / 2;
  auto desk_x = [&](double f) { return std::floor(ext->x + ext->width * f); };
  const auto before = core_pointer(*conn);

  Trio trio;
  const std::int64_t pid = shared_desktop().fixture_pid();
  auto r = call_tool(*trio.down, Json{{"session", "dragrest-desk"},
                                      {"pid", pid},
                                      {"window_id", fixture},
                                      {"x", desk_x(0.15)},
                                      {"y", mid_y},
                                      {"coordinate_frame", "desktop"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  const double local_x = desk_x(0.15) - origin->first, local_y = mid_y - origin->second;
  EXPECT_EQ(structured(r)["x"], local_x);
  EXPECT_EQ(structured(r)["y"], local_y);
  char text[128];
  std::snprintf(text, sizeof text, "\u2705 Cursor 'dragrest-desk' held left button down at (%.1f, %.1f).", local_x,
                local_y);
  EXPECT_EQ(result_text(r), text);

  // Half way in window pixels (the middle call has no desktop frame).
  r = call_tool(*trio.move, Json{{"session", "dragrest-desk"},
                                 {"x", desk_x(0.5) - origin->first},
                                 {"y", local_y},
                                 {"steps", 4},
                                 {"duration_ms", 40},
                                 {"_native_window_pixels", true}});
  ASSERT_FALSE(r.error()) << result_text(r);

  // Released in desktop pixels near the end; scope "desktop" asks for the
  // same frame as coordinate_frame, even next to coordinate_frame "window".
  r = call_tool(*trio.up, Json{{"session", "dragrest-desk"},
                               {"x", desk_x(0.9)},
                               {"y", mid_y},
                               {"scope", "desktop"},
                               {"coordinate_frame", "window"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  std::snprintf(text, sizeof text, "\u2705 Cursor 'dragrest-desk' released held left button at (%.1f, %.1f).",
                desk_x(0.9) - origin->first, local_y);
  EXPECT_EQ(result_text(r), text);
  EXPECT_EQ(structured(r)["held"], false);
  EXPECT_FALSE(trio.table->find("dragrest-desk"));
  EXPECT_TRUE(eventually([&] {
    auto v = slider_value(*slider);
    return v && *v > 75;
  }, 3s)) << slider_value(*slider).value_or(-1);
  EXPECT_EQ(core_pointer(*conn), before);

  input::release_session_mpx("dragrest-desk");
  set_slider(*slider, 42);
  EXPECT_TRUE(eventually([&] { return slider_value(*slider) == std::optional<double>(42); }, 3s));
}

}  // namespace
}  // namespace kiv::platform::test
