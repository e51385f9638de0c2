// The entry guess of type_text acted on in the background: a window with two
// entries (one disabled) and no focused field takes no AT-SPI write, so the
// enabled entry is guessed, clicked through the session's master pointer,
// typed into through its master keyboard and read back; the person's pointer
// and focus stay where they were.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/entry_guess.hpp"
#include "keyboard/entry_insert.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(EntryGuessTyping, TheGuessedEntryIsClickedAndTypedThroughTheSessionsMastersAndReadBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  ASSERT_TRUE(shared_desktop().fixture_command("values Guess Values"));
  std::uint64_t window = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x11::x11_list_windows(pid))
      if (w.title == "Guess Values") window = w.window_id;
    return window != 0;
  }));
  struct Close {
    ~Close() {
      (void)shared_desktop().fixture_command("close Guess Values");
      (void)shared_desktop().fixture_command("close Person");
      input::release_session_mpx("guess");
    }
  } close;
  // The person works in another window, away from the one typed into.
  auto person = open_person_window(*conn, {1200, 760}, [&](xcb_window_t w) {
    const std::uint32_t at[] = {900, 560};
    xcb_configure_window(conn->get(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    xcb_configure_window(conn->get(), static_cast<xcb_window_t>(window), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         std::array<std::uint32_t, 2>{40, 40}.data());
    (void)conn->sync();
  });

  // No field of the inactive window is focused and two are editable: no
  // write, and the guess is the enabled entry, not the disabled one.
  auto fallback = keyboard::insert_text_fallback(pid, window, "guessed", 1500ms);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->inserted);
  ASSERT_TRUE(fallback->guess);
  ASSERT_TRUE(fallback->guess->element);
  EXPECT_TRUE(keyboard::is_entry_or_text_role(fallback->guess->role));
  EXPECT_EQ(keyboard::read_element_text(*fallback->guess->element), "hello");

  auto before = input::read_person_focus(*conn);
  ASSERT_TRUE(before);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto type = keyboard::make_type_text_tool(context);
  auto r = call_tool(*type, {{"pid", pid}, {"window_id", window}, {"text", " guessed"}, {"session", "guess"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  const Json s = structured(r);
  EXPECT_EQ(s["route"], "entry_guess") << to_text(s);
  EXPECT_EQ(s["effect"], "confirmed") << to_text(s);
  EXPECT_EQ(s["readback"], "hello guessed") << to_text(s);
  EXPECT_EQ(keyboard::read_element_text(*fallback->guess->element), "hello guessed");

  auto after = input::read_person_focus(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pointer_x, before->pointer_x);
  EXPECT_EQ(after->pointer_y, before->pointer_y);
  EXPECT_TRUE(x11::focus_within_window(*conn, after->focus, person));
}

// The guessed entry is the disabled one, which already holds the text and
// takes no keys: it reads back what it held before, which is no evidence.
TEST(EntryGuessTyping, AnEntryThatAlreadyHeldTheTextAndIgnoredTheKeysIsNotConfirmed) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  ASSERT_TRUE(shared_desktop().fixture_command("values Held Values"));
  std::uint64_t window = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x11::x11_list_windows(pid))
      if (w.title == "Held Values") window = w.window_id;
    return window != 0;
  }));
  struct Close {
    ~Close() {
      (void)shared_desktop().fixture_command("close Held Values");
      input::release_session_mpx("held");
    }
  } close;
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto geo = conn->reply(xcb_get_geometry(conn->get(), static_cast<xcb_window_t>(window)), xcb_get_geometry_reply,
                         "GetGeometry");
  ASSERT_TRUE(geo);
  auto origin = conn->reply(xcb_translate_coordinates(conn->get(), static_cast<xcb_window_t>(window), (*geo)->root, 0, 0),
                            xcb_translate_coordinates_reply, "TranslateCoordinates");
  ASSERT_TRUE(origin);
  const std::int32_t ox = (*origin)->dst_x, oy = (*origin)->dst_y;
  std::optional<AtspiObjectRef> locked;
  auto app = application_of(pid);
  ASSERT_TRUE(app);
  auto frame = find_element(app->app.ref, "frame", std::string("Held Values"));
  ASSERT_TRUE(frame);
  std::function<void(const AtspiObjectRef&, int)> search = [&](const AtspiObjectRef& at, int depth) {
    auto children = atspi::read_children(connection(), at);
    if (locked || depth > 30 || !children.ok()) return;
    for (const auto& child : children.value()) {
      if (locked) return;
      if (keyboard::read_element_text(child) == std::optional<std::string>("locked")) locked = child;
      else search(child, depth + 1);
    }
  };
  search(frame->ref, 0);
  ASSERT_TRUE(locked);
  auto e = screen_extents(*locked);
  ASSERT_TRUE(e);
  keyboard::EntryGuess guess{window, 0, 0, "text", *locked};
  guess.x = e->x + e->width / 2 - ox;
  guess.y = e->y + e->height / 2 - oy;
  auto typed = keyboard::type_into_entry_guess("held", pid, guess, "lock");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->readback, std::optional<std::string>("locked"));
  EXPECT_FALSE(typed->confirmed) << "an unchanged entry was counted as typed into";
}

}  // namespace
}  // namespace kiv::platform::test
