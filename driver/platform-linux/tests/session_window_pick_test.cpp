// Which of a process's windows an application-state snapshot reads, by the
// kind of session: exact ids where the compositor names windows exactly, a
// listed match else the first on other Wayland compositors, X11's rules
// elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "element/element_focus.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_entry.hpp"

namespace kiv::platform {
namespace {

session::SessionWindow window(std::uint64_t id) {
  session::SessionWindow w;
  w.window_id = id;
  w.pid = 42;
  return w;
}

TEST(SessionWindowPick, ByKindOfSession) {
  using session::Compositor;
  using session::WaylandMode;
  const session::WaylandSession x11{WaylandMode::not_wayland, Compositor::kiv_compositor};
  const session::WaylandSession hyprland{WaylandMode::native_wayland, Compositor::hyprland};
  const session::WaylandSession niri{WaylandMode::native_wayland, Compositor::niri};
  const session::WaylandSession sway{WaylandMode::native_wayland, Compositor::other};
  const std::vector<session::SessionWindow> two{window(5), window(7)}, one{window(7)}, none{};
  struct Case {
    const char* what;
    session::WaylandSession session;
    bool niri_active;
    const std::vector<session::SessionWindow>* windows;
    bool specific;
    std::uint64_t wanted;
    std::optional<std::uint64_t> picked;
  };
  const Case cases[] = {
      {"x11, named and listed", x11, false, &two, true, 7, 7},
      {"x11, named but not listed", x11, false, &two, true, 9, std::nullopt},
      {"x11, none named: the first", x11, false, &two, false, 0, 5},
      {"x11, no windows", x11, false, &none, false, 0, std::nullopt},
      {"hyprland, named", hyprland, false, &two, true, 7, 7},
      {"hyprland, named but not listed", hyprland, false, &two, true, 9, std::nullopt},
      {"hyprland, none named, two windows", hyprland, false, &two, false, 0, std::nullopt},
      {"hyprland, none named, one window", hyprland, false, &one, false, 0, 7},
      {"niri, none named, two windows", niri, true, &two, false, 0, std::nullopt},
      {"niri, named", niri, true, &two, true, 5, 5},
      {"sway, named and listed", sway, false, &two, true, 7, 7},
      {"sway, named by another id: the first", sway, false, &two, true, 9, 5},
      {"sway, none named: the first", sway, false, &two, false, 0, 5},
      {"sway, no windows", sway, false, &none, true, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    auto picked = walk::pick_session_window(*c.windows, c.specific, c.wanted, c.session, c.niri_active);
    ASSERT_EQ(picked.has_value(), c.picked.has_value()) << c.what;
    if (picked) {
      EXPECT_EQ(picked->window_id, *c.picked) << c.what;
    }
  }
}

// On the X11 desktop the state is the walk of the fixture's window; a window
// the process does not have gives nothing.
TEST(SessionWindowPick, ApplicationStateOfTheFixture) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint64_t>(kiv::testing::shared_desktop().fixture_pid());
  auto text = walk::app_state_snapshot_json(std::nullopt, pid, 5000);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["pid"], pid);
  EXPECT_NE(j["window_id"].get<std::uint64_t>(), 0u);
  EXPECT_NE(j["tree_markdown"].get<std::string>().find("\"Press me\""), std::string::npos) << *text;
  EXPECT_GT(j["element_count"].get<std::uint64_t>(), 3u);
  auto same = walk::app_state_snapshot_json(j["window_id"].get<std::uint64_t>(), pid, 5000);
  ASSERT_TRUE(same);
  EXPECT_EQ(nlohmann::json::parse(*same)["window_id"], j["window_id"]);
  EXPECT_FALSE(walk::app_state_snapshot_json(std::uint64_t{12345}, pid, 5000));
}

// GTK by the libraries a process maps: the fixture yes, this test binary no,
// a process that is not there (or no process) no.
TEST(ProcessUsesGtk, ByMappedLibraries) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  EXPECT_TRUE(element::process_uses_gtk(kiv::testing::shared_desktop().fixture_pid()));
  EXPECT_FALSE(element::process_uses_gtk(::getpid()));
  EXPECT_FALSE(element::process_uses_gtk(0));
  EXPECT_FALSE(element::process_uses_gtk(-1));
  EXPECT_FALSE(element::process_uses_gtk(0x3FFFFFFF));
}

}  // namespace
}  // namespace kiv::platform
