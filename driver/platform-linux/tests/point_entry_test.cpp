// The click through accessibility at a window point: the occlusion check,
// the last snapshot's element (only while its live frame still holds the
// point), the application's own answer and the walk of the window's
// elements; with the rules each route applies, and the effects read back on
// the test desktop.
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <thread>

#include "atspi/native/full_walk_hit.hpp"
#include "desktop_support.hpp"
#include "pointer/point_hit.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_cache.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

core::CachedElement cached(std::string role, std::optional<core::ElementRect> bounds, bool excluded = false,
                           std::optional<core::AccessibleRef> ref = core::AccessibleRef{":1.1", "/a"}) {
  core::CachedElement e;
  e.role = std::move(role);
  e.bounds = bounds;
  e.excluded = excluded;
  e.accessible = std::move(ref);
  return e;
}

TEST(PointEntryRules, SnapshotCandidatesKeepRowOrderAndSkipWhatNeverTakesAClick) {
  core::ElementTable table;
  table[7] = cached("push button", core::ElementRect{10, 10, 20, 20});
  table[2] = cached("frame", core::ElementRect{0, 0, 500, 500});
  table[3] = cached("label", core::ElementRect{10, 10, 0, 20});
  table[4] = cached("check box", core::ElementRect{10, 10, 20, 20}, true);
  table[5] = cached("entry", std::nullopt);
  table[1] = cached("panel", core::ElementRect{0, 0, 100, 100});
  table[9] = cached("label", core::ElementRect{12, 12, 5, 5});
  std::vector<std::uint64_t> rows;
  auto candidates = pointer::snapshot_point_candidates(table, rows);
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 7, 9}));
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_FALSE(candidates[1].decorative);
  EXPECT_TRUE(candidates[2].decorative);
  struct Case {
    std::int32_t x, y;
    std::optional<std::uint64_t> row;
  };
  for (const Case& c : {Case{13, 13, 7}, Case{29, 29, 7}, Case{30, 30, 1}, Case{150, 150, std::nullopt}}) {
    auto picked = atspi::pick_point_candidate(candidates, c.x, c.y);
    std::optional<std::uint64_t> row;
    if (picked) row = rows[*picked];
    EXPECT_EQ(row, c.row) << c.x << "," << c.y;
  }
}

walk::SnapshotNode node(std::string role, std::vector<std::string> actions, bool component, walk::Tri enabled,
                        std::uint64_t depth = 2, std::uint64_t top = 0) {
  walk::SnapshotNode n;
  n.role = std::move(role);
  n.actions = std::move(actions);
  n.has_component = component;
  n.enabled = enabled;
  n.depth = depth;
  n.toplevel_index = top;
  return n;
}

TEST(PointEntryRules, FullWalkExaminesActionableComponentsOnly) {
  struct Case {
    walk::SnapshotNode n;
    bool examined;
  };
  const Case cases[] = {
      {node("push button", {"click"}, true, walk::Tri::yes), true},
      {node("push button", {"click"}, true, walk::Tri::unknown), true},
      {node("push button", {"click"}, true, walk::Tri::no), false},
      {node("push button", {"click"}, false, walk::Tri::yes), false},
      {node("push button", {}, true, walk::Tri::yes), false},
      {node("List", {"activate"}, true, walk::Tri::yes), false},
      {node("document web", {"click"}, true, walk::Tri::yes), false},
      {node("frame", {"activate"}, true, walk::Tri::yes), false},
      {node("table cell", {"activate"}, true, walk::Tri::yes), true},
  };
  for (const auto& c : cases) EXPECT_EQ(atspi::full_walk_examines(c.n), c.examined) << c.n.role;
}

TEST(PointEntryRules, FullWalkScopeIsTheProvenFrameOrTheOnlyOne) {
  walk::WalkResult walked;
  walked.nodes = {node("frame", {}, true, walk::Tri::yes, 0, 0), node("push button", {"click"}, true, walk::Tri::yes, 1, 0),
                  node("frame", {}, true, walk::Tri::yes, 0, 1), node("push button", {"click"}, true, walk::Tri::yes, 1, 1)};
  walked.frame_index = 1;
  auto proven = atspi::full_walk_scope(walked, 42);
  ASSERT_TRUE(proven);
  ASSERT_EQ(proven->size(), 2u);
  EXPECT_EQ((*proven)[0], &walked.nodes[2]);
  // Unproven with two frames: a hit could lie in the other window.
  walked.frame_index.reset();
  EXPECT_FALSE(atspi::full_walk_scope(walked, 42));
  EXPECT_FALSE(atspi::full_walk_scope(walked, 0));
  walked.nodes.resize(2);
  auto lone = atspi::full_walk_scope(walked, 42);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->size(), 2u);
}

TEST(PointEntryRules, WalkedRouteCandidatesComeFromThePublishedFrames) {
  std::vector<walk::SnapshotNode> nodes = {node("frame", {"activate"}, true, walk::Tri::yes),
                                           node("push button", {"click"}, true, walk::Tri::no),
                                           node("push button", {"click"}, true, walk::Tri::yes),
                                           node("label", {"click"}, true, walk::Tri::unknown)};
  std::vector<const walk::SnapshotNode*> shown;
  for (const auto& n : nodes) shown.push_back(&n);
  const std::vector<walk::ElementBounds> bounds = {
      {0, 0, 0, 400, 400}, {1, 10, 10, 50, 20}, {2, 10, 40, 50, 20}, {3, 12, 42, 10, 10}, {9, 0, 0, 5, 5}};
  auto candidates = atspi::walked_point_candidates(shown, bounds);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].position, 2u);
  EXPECT_FALSE(candidates[0].decorative);
  EXPECT_EQ(candidates[1].position, 3u);
  EXPECT_TRUE(candidates[1].decorative);
  // The disabled button is never the hit; the smaller label loses to the button.
  EXPECT_EQ(atspi::pick_point_candidate(candidates, 15, 45), std::optional<std::uint64_t>(2));
  EXPECT_EQ(atspi::pick_point_candidate(candidates, 15, 15), std::nullopt);
}

class PointEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = shared_desktop().fixture_xid();
    auto app = application_of(pid_);
    ASSERT_TRUE(app);
    app_ = app->app.ref;
  }
  void TearDown() override { walk::snapshot_cache_store(pid_, xid_, nullptr); }

  // The status label's text ("Ready" or "Clicked N"), from one pass over
  // the main window.
  std::string status() {
    std::function<std::optional<std::string>(const AtspiObjectRef&, int)> search =
        [&](const AtspiObjectRef& at, int depth) -> std::optional<std::string> {
      if (depth > 12) return std::nullopt;
      auto children = atspi::read_children(connection(), at);
      if (!children.ok()) return std::nullopt;
      for (const auto& child : children.value()) {
        auto proxy = atspi::bounded_accessible_proxy(connection(), child);
        if (!proxy.ok()) continue;
        auto role = atspi::bounded_get_role_name(proxy.value());
        if (role.ok() && role.value() == "label") {
          auto name = atspi::bounded_get_name(proxy.value());
          if (name.ok() && (name.value() == "Ready" || name.value().rfind("Clicked ", 0) == 0)) return name.value();
          continue;
        }
        if (auto found = search(child, depth + 1)) return found;
        if (depth == 0) break;  // the main window only
      }
      return std::nullopt;
    };
    return search(app_, 0).value_or("<none>");
  }
  // The element's screen frame, once the toolkit reports a real one.
  std::optional<atspi::Extents> frame_of(const AtspiObjectRef& ref) {
    for (int i = 0; i < 50; ++i) {
      auto e = screen_extents(ref);
      if (e && e->width > 2 && e->height > 2) return e;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  std::pair<std::int32_t, std::int32_t> centre_in_window(const atspi::Extents& e) {
    auto origin = x11::x11_window_position(xid_);
    EXPECT_TRUE(origin);
    return {e.x + e.width / 2 - origin->x, e.y + e.height / 2 - origin->y};
  }
  bool status_becomes(const std::string& before) {
    for (int i = 0; i < 40; ++i) {
      if (status() != before) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  AtspiObjectRef app_;
};

TEST_F(PointEntry, EachRouteFiresTheButtonUnderThePoint) {
  auto button = find_element(app_, "push button", std::string("Press me"));
  auto entry = find_element(app_, "text");
  ASSERT_TRUE(button && entry);
  auto bframe = frame_of(button->ref);
  auto eframe = frame_of(entry->ref);
  ASSERT_TRUE(bframe && eframe);
  const auto at = centre_in_window(*bframe);

  // No snapshot: the application's own answer (it carries the name).
  std::string before = status();
  auto live = pointer::activate_at_point_in_window(pid_, xid_, at.first, at.second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(live)) << live.index();
  EXPECT_EQ(std::get<atspi::HitActivation>(live).name, "Press me");
  EXPECT_TRUE(status_becomes(before));

  // A snapshot that holds the button there: its route fires it (with the
  // snapshot's name for it, here none).
  auto table = std::make_shared<core::ElementTable>();
  (*table)[0] = cached("push button",
                       core::ElementRect{bframe->x, bframe->y, static_cast<std::uint32_t>(bframe->width),
                                         static_cast<std::uint32_t>(bframe->height)},
                       false, core::AccessibleRef{button->ref.bus_name, button->ref.path});
  walk::snapshot_cache_store(pid_, xid_, table);
  before = status();
  auto snap = pointer::activate_at_point_in_window(pid_, xid_, at.first, at.second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(snap)) << snap.index();
  EXPECT_EQ(std::get<atspi::HitActivation>(snap).name, "");
  EXPECT_EQ(std::get<atspi::HitActivation>(snap).path, button->ref.path);
  EXPECT_TRUE(status_becomes(before));

  // A stale snapshot that puts the entry under the point: the entry's live
  // frame does not hold it, so the live routes fire the button instead.
  auto stale = std::make_shared<core::ElementTable>();
  (*stale)[0] = cached("push button",
                       core::ElementRect{bframe->x, bframe->y, static_cast<std::uint32_t>(bframe->width),
                                         static_cast<std::uint32_t>(bframe->height)},
                       false, core::AccessibleRef{entry->ref.bus_name, entry->ref.path});
  walk::snapshot_cache_store(pid_, xid_, stale);
  before = status();
  auto corrected = pointer::activate_at_point_in_window(pid_, xid_, at.first, at.second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(corrected)) << corrected.index();
  EXPECT_EQ(std::get<atspi::HitActivation>(corrected).name, "Press me");
  EXPECT_TRUE(status_becomes(before));
  walk::snapshot_cache_store(pid_, xid_, nullptr);

  // The walk of the window's elements alone.
  before = status();
  auto walked = atspi::full_walk_activation(pid_, xid_, at.first, at.second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(walked)) << walked.index();
  const auto& record = std::get<atspi::HitActivation>(walked);
  EXPECT_EQ(record.role, "push button");
  EXPECT_EQ(record.name, "Press me");
  EXPECT_EQ(record.action, "click");
  EXPECT_TRUE(status_becomes(before));

  // An entry is left to the pointer when inputs are; a point on no control declines.
  const auto field = centre_in_window(*eframe);
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(
      pointer::activate_at_point_in_window(pid_, xid_, field.first, field.second, true)));
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(
      atspi::full_walk_activation(pid_, xid_, field.first, field.second, true)));
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(atspi::full_walk_activation(pid_, xid_, -50, -50, false)));
}

TEST_F(PointEntry, WalkedRouteFiresTheButtonAtItsPublishedFrame) {
  auto button = find_element(app_, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto bframe = frame_of(button->ref);
  ASSERT_TRUE(bframe);
  const std::string before = status();
  auto fired = atspi::walked_point_activation(pid_, xid_, bframe->x + bframe->width / 2, bframe->y + bframe->height / 2);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(fired)) << fired.index();
  EXPECT_EQ(std::get<atspi::HitActivation>(fired).name, "Press me");
  EXPECT_EQ(std::get<atspi::HitActivation>(fired).action, "click");
  EXPECT_TRUE(status_becomes(before));
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(atspi::walked_point_activation(pid_, xid_, -40, -40)));
}

TEST_F(PointEntry, WithoutTheWindowAndWithTwoFramesTheWalkDeclines) {
  auto button = find_element(app_, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto bframe = frame_of(button->ref);
  ASSERT_TRUE(bframe);
  const auto at = centre_in_window(*bframe);
  ASSERT_NE(open_fixture_window("open", "Second Frame"), 0u);
  struct Close {
    ~Close() { kiv::testing::shared_desktop().fixture_command("close Second Frame"); }
  } close;
  const std::string before = status();
  // The same point could lie on a control of the other window.
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(atspi::full_walk_activation(pid_, 0, at.first, at.second, false)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), before);
  // With the window named, its frame is proven and the button is fired.
  auto fired = atspi::full_walk_activation(pid_, xid_, at.first, at.second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(fired)) << fired.index();
  EXPECT_EQ(std::get<atspi::HitActivation>(fired).name, "Press me");
  EXPECT_TRUE(status_becomes(before));
}

TEST_F(PointEntry, AnotherWindowOverThePointDeclinesBeforeAnyRoute) {
  auto button = find_element(app_, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto bframe = frame_of(button->ref);
  ASSERT_TRUE(bframe);
  const auto at = centre_in_window(*bframe);
  // A window of this test over the button, and a snapshot that holds it.
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const xcb_window_t cover = xcb_generate_id(conn->get());
  const std::uint32_t values[] = {1};
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, cover, conn->root(), static_cast<std::int16_t>(bframe->x - 5),
                    static_cast<std::int16_t>(bframe->y - 5), static_cast<std::uint16_t>(bframe->width + 10),
                    static_cast<std::uint16_t>(bframe->height + 10), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn->get(), cover);
  ASSERT_TRUE(conn->sync());
  struct Destroy {
    const x11::XConnection& c;
    xcb_window_t w;
    ~Destroy() {
      xcb_destroy_window(c.get(), w);
      (void)c.sync();
    }
  } destroy{*conn, cover};
  auto table = std::make_shared<core::ElementTable>();
  (*table)[0] = cached("push button",
                       core::ElementRect{bframe->x, bframe->y, static_cast<std::uint32_t>(bframe->width),
                                         static_cast<std::uint32_t>(bframe->height)},
                       false, core::AccessibleRef{button->ref.bus_name, button->ref.path});
  walk::snapshot_cache_store(pid_, xid_, table);
  EXPECT_EQ(pointer::point_top_level_window(bframe->x + 2, bframe->y + 2), std::optional<std::uint64_t>(cover));
  const std::string before = status();
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(
      pointer::activate_at_point_in_window(pid_, xid_, at.first, at.second, false)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), before);
  // Under the window manager's frame the target is its own top level.
  EXPECT_EQ(pointer::top_level_ancestor(xid_), pointer::point_top_level_window(bframe->x + 2, bframe->y - 15));
}

}  // namespace
}  // namespace kiv::platform::test
