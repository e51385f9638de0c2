// Element bounds by a fresh walk on each kind of session: the Hyprland route
// (only compositor-attested rectangles, only under the proven window entry),
// the general route with its identity check, the GNOME window checks, and
// the web-content offset rules of native Wayland sessions.
#include <chrono>
#include <thread>

#include "atspi/native/deadline.hpp"
#include "atspi/native/read_ahead.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "walk/element_screen_bounds.hpp"
#include "walk/gnome_checks.hpp"
#include "walk/web_content_offset.hpp"
#include "walk/window_frames.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;
using walk::HyprlandRecord;
using walk::Offset;
using walk::RectI;

// --- web-content offset rules ---------------------------------------------------

TEST(WebContentOffset, ChromeCorrectionTable) {
  struct Case {
    const char* what;
    RectI document;
    std::optional<RectI> sway;
    std::optional<HyprlandRecord> hypr;
    Offset expected;
  };
  const std::uint64_t win = 0xabc;
  const Case cases[] = {
      {"sway: 120 px of chrome above a 780 px document", {0, 0, 1198, 780}, RectI{300, 0, 1200, 900}, {}, {0, 120}},
      {"sway: widths 5 px apart keep the reading", {0, 0, 1195, 780}, RectI{300, 0, 1200, 900}, {}, {0, 0}},
      {"sway: a window not at y 0 keeps the reading", {0, 0, 1200, 780}, RectI{300, 5, 1200, 900}, {}, {0, 0}},
      {"sway: a reading below the chrome stays", {0, 200, 1200, 700}, RectI{0, 0, 1200, 800}, {}, {0, 200}},
      {"hyprland: 60 px shorter document", {0, 0, 800, 540}, {}, HyprlandRecord{win, 7, 800, 600}, {0, 60}},
      {"hyprland: 129 px is no chrome", {0, 0, 800, 471}, {}, HyprlandRecord{win, 7, 800, 600}, {0, 0}},
      {"hyprland: equal heights", {0, 0, 800, 600}, {}, HyprlandRecord{win, 7, 800, 600}, {0, 0}},
      {"hyprland: x not 0 is never corrected", {3, 0, 800, 540}, {}, HyprlandRecord{win, 7, 800, 600}, {3, 0}},
      {"hyprland: another process's client", {0, 0, 800, 540}, {}, HyprlandRecord{win, 8, 800, 600}, {0, 0}},
      {"hyprland overrides sway", {0, 0, 800, 540}, RectI{0, 0, 800, 700}, HyprlandRecord{win, 7, 800, 600}, {0, 60}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk::corrected_document_term(c.document, c.sway, c.hypr, win, 7), c.expected) << c.what;
  }
  EXPECT_EQ(walk::combine_offsets(RectI{300, 40, 1200, 900}, Offset{0, 120}), Offset(300, 160));
  EXPECT_EQ(walk::combine_offsets(RectI{300, 40, 1200, 900}, std::nullopt), Offset(300, 40));
  EXPECT_EQ(walk::combine_offsets(std::nullopt, Offset{0, 60}), Offset(0, 60));
  EXPECT_EQ(walk::combine_offsets(std::nullopt, std::nullopt), std::nullopt);
}

walk::SnapshotNode node(const char* role, std::uint64_t depth, std::uint64_t entry, const char* bus = ":1.5") {
  walk::SnapshotNode n;
  n.role = role;
  n.depth = depth;
  n.toplevel_index = entry;
  n.bus_name = bus;
  n.has_component = true;
  return n;
}

TEST(WebContentOffset, TheShallowestDocumentOfTheTargetWindowFirstInWalkOrder) {
  std::vector<walk::SnapshotNode> nodes{node("frame", 1, 0), node("document web", 5, 0, ":1.9"),
                                        node("document web", 3, 1, ":1.9"), node("document web", 3, 0, ":1.9"),
                                        node("document frame", 3, 0)};
  nodes[3].path = "/chosen";
  const auto* chosen = walk::choose_document_node(nodes, 0, false);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, "/chosen");  // depth 3 over 5; the earlier of the two at depth 3; entry 1 is elsewhere
  EXPECT_TRUE(walk::from_separate_process(nodes[1], nodes));
  EXPECT_FALSE(walk::from_separate_process(nodes[4], nodes));
  EXPECT_EQ(walk::choose_document_node(nodes, 2, false), nullptr);
}

TEST(WebContentOffset, NoneOnX11) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  std::vector<walk::SnapshotNode> nodes{node("frame", 1, 0), node("document web", 2, 0, ":1.9")};
  auto offset = atspi::with_operation_deadline(1s, [&] {
    return walk::wayland_content_offset(walk::ContentOffsetInput{0, &nodes, 5, 7});
  });
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, std::nullopt);
}

// --- GNOME window checks off GNOME ------------------------------------------------

TEST(GnomeChecks, PassAtOnceOffGnome) {
  {
    session::detect_wayland_session();  // X11
    EXPECT_TRUE(walk::gnome_frame_trusted(std::nullopt, 41, 1));
    EXPECT_TRUE(walk::gnome_membership_precheck(std::nullopt, 41, 3, 1));
  }
  {
    WaylandSessionScope hypr(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
    EXPECT_TRUE(walk::gnome_frame_trusted(std::nullopt, 41, 1));
    EXPECT_TRUE(walk::gnome_membership_precheck(std::nullopt, 41, 3, 1));
  }
  {
    // No helper to ask and no GNOME Shell: nothing to prove against.
    WaylandSessionScope other;
    EXPECT_TRUE(walk::gnome_membership_precheck(std::nullopt, 41, 3, ::getpid()));
    EXPECT_TRUE(walk::gnome_frame_trusted(std::nullopt, 0, ::getpid()));
    // A check asked after its deadline has passed says no without asking.
    auto late = atspi::with_operation_deadline(0ms, [] { return walk::gnome_frame_trusted(std::nullopt, 41, 1); });
    EXPECT_TRUE(!late || !*late);
  }
  session::detect_wayland_session();
}

// --- the Hyprland route -------------------------------------------------------------

std::string hyprland_client(std::uint64_t address, std::int32_t pid, const std::string& title, std::int32_t x,
                            std::int32_t y) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) + ",\"title\":\"" + title +
         "\",\"class\":\"app\",\"xwayland\":false,\"at\":[" + std::to_string(x) + "," + std::to_string(y) +
         "],\"size\":[800,600]}";
}

struct HyprlandSession {
  explicit HyprlandSession(const std::string& clients)
      : scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "walksig"}}),
        ipc(scope.dir() + "/hypr/walksig/.socket.sock",
            [clients](const std::string& request) { return request == "j/clients" ? clients : std::string("unknown"); },
            false) {}
  WaylandSessionScope scope;
  SocketServer ipc;
};

// The number of the element with that role and name in a read.
std::optional<std::uint64_t> row_of(const std::vector<WindowElement>& elements, const std::string& role,
                                    const std::string& name) {
  for (const auto& e : elements) {
    if (e.role == role && e.name == std::optional<std::string>(name)) return e.row;
  }
  return std::nullopt;
}

TEST(HyprlandWalkedBounds, OnlyAttestedRectanglesUnderTheProvenWindow) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  auto& desk = shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const auto xid = desk.fixture_xid();
  auto button = fixture_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto window_reading = [&](const AtspiObjectRef& ref) {
    return atspi::atspi_block_on([&] {
      return atspi::with_operation_deadline(3s, [&]() -> std::optional<atspi::Extents> {
        auto proxies = atspi::bounded_get_proxies(atspi::AccessibleProxy{connection().bus, ref});
        if (!proxies.ok()) return std::nullopt;
        auto component = atspi::bounded_component_proxy(proxies.value());
        if (!component.ok()) return std::nullopt;
        auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
        return e.ok() ? std::optional<atspi::Extents>(e.value()) : std::nullopt;
      });
    });
  };
  auto window_extents = window_reading(button->ref);
  ASSERT_TRUE(window_extents && *window_extents);
  auto app = application_of(pid);
  ASSERT_TRUE(app && app->children && !app->children->empty());
  // The toolkit's frame reads negative margins where the window manager's
  // decoration sits; the published frame starts inside them.
  auto frame = window_reading(app->children->front());
  ASSERT_TRUE(frame && *frame);
  const std::int32_t margin_x = (*frame)->x < 0 ? -(*frame)->x : 0;
  const std::int32_t margin_y = (*frame)->y < 0 ? -(*frame)->y : 0;
  // The button's number in a walk of the fixture's window (X11, before the stand-in).
  core::SnapshotStore store("hypr-walk-test");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = xid;
  request.timeout = 20s;
  auto read = read_window_elements(request, store, std::nullopt);
  auto row = row_of(read.elements, "push button", "Press me");
  ASSERT_TRUE(row) << read.text;

  HyprlandSession s("[" + hyprland_client(0xd1, static_cast<std::int32_t>(pid), "Kiv Fixture", 111, 222) + "]");
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto attested = walk::element_bounds_by_walk(pid, 0xd1, *row, walk::ExpectedElement{"push button", "Press me"});
  ASSERT_TRUE(attested) << attested.error().message();
  EXPECT_EQ(attested->x, (*window_extents)->x + 111 + margin_x);
  EXPECT_EQ(attested->y, (*window_extents)->y + 222 + margin_y);
  EXPECT_EQ(attested->width, static_cast<std::uint32_t>((*window_extents)->width));

  // Another element at that number is not the recorded one.
  auto other = walk::element_bounds_by_walk(pid, 0xd1, *row, walk::ExpectedElement{"push button", "Other"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::cached_element_gone);
  auto missing = walk::element_bounds_by_walk(pid, 0xd1, 100000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "element no longer exists");
  // A client the walk cannot match to a frame leaves the window unproven.
  auto unknown = walk::element_bounds_by_walk(pid, 0xd9, *row);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Hyprland accessibility window identity is unproven");
}

TEST(HyprlandWalkedBounds, AnElementOfAnotherWindowIsRefused) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  auto& desk = shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  ASSERT_TRUE(desk.fixture_command("open Notes"));
  struct Close {
    ~Close() { EXPECT_TRUE(kiv::testing::shared_desktop().fixture_command("close Notes")); }
  } close_notes;
  // Application-wide numbering: the Notes window's elements come after the main window's.
  core::SnapshotStore store("hypr-walk-test-2");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = 0;
  request.timeout = 20s;
  auto read = read_window_elements(request, store, std::nullopt);
  std::optional<std::uint64_t> last;
  for (const auto& e : read.elements) {
    last = e.row;
  }
  ASSERT_TRUE(last) << read.text;
  HyprlandSession s("[" + hyprland_client(0xd1, static_cast<std::int32_t>(pid), "Kiv Fixture", 10, 20) + "," +
                    hyprland_client(0xd2, static_cast<std::int32_t>(pid), "Notes", 900, 20) + "]");
  auto foreign = walk::hyprland_walked_element_bounds(pid, 0xd1, *last);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "element does not belong to the requested window");
}

// --- window frames ---------------------------------------------------------------------

TEST(WindowFrames, TheListedWindowOfTheProcess) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  auto& desk = shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const auto xid = desk.fixture_xid();
  auto record = walk::session_window_record(pid, true, xid);
  ASSERT_TRUE(record);
  auto position = x11::x11_window_position(xid);
  ASSERT_TRUE(position);
  auto exact = walk::exact_window_frame(pid, xid);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->x, record->x);
  EXPECT_EQ(exact->width, static_cast<std::uint32_t>(record->width));
  EXPECT_FALSE(walk::session_window_record(pid, true, 0x7ffffff));
  EXPECT_FALSE(walk::exact_window_frame(pid + 100000, xid));
  ASSERT_TRUE(desk.fixture_command("open Notes"));
  {
    struct Close {
      ~Close() { EXPECT_TRUE(kiv::testing::shared_desktop().fixture_command("close Notes")); }
    } close_notes;
    // Two windows: which one is meant cannot be guessed.
    bool two = false;
    for (int i = 0; i < 40 && !two; ++i) {
      auto frame = walk::process_window_frame(pid);
      two = !frame && frame.error().message().find("windows; name the window") != std::string::npos;
      if (!two) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(two);
  }
}


// --- children answered from the application's cache ---------------------------------

TEST(CachedChildren, OnlyACompleteRunOfIndexes) {
  using atspi::AtspiObjectRef;
  auto r = [](const char* p) { return AtspiObjectRef{":1.5", p}; };
  auto in_order = atspi::complete_children({{1, r("/b")}, {0, r("/a")}, {2, r("/c")}}, 3);
  ASSERT_TRUE(in_order);
  EXPECT_EQ(*in_order, (std::vector<AtspiObjectRef>{r("/a"), r("/b"), r("/c")}));
  EXPECT_EQ(atspi::complete_children({}, 0), std::vector<AtspiObjectRef>{});
  // A container that left children out of the cache, a gap, a repeated index.
  EXPECT_FALSE(atspi::complete_children({{0, r("/a")}}, 2));
  EXPECT_FALSE(atspi::complete_children({{0, r("/a")}, {2, r("/c")}}, 2));
  EXPECT_FALSE(atspi::complete_children({{0, r("/a")}, {0, r("/b")}}, 2));
  EXPECT_FALSE(atspi::complete_children({}, -1));
}

}  // namespace
}  // namespace kiv::platform::test
