// The element under a point as the application reports it, and the hit test
// before a pointer press: the rules (role classes, candidate pick, toolkit
// versions) and, on the test desktop, the chain through overlapping buttons
// where GTK 3 answers with the button underneath.
#include <chrono>
#include <thread>

#include "atspi/native/at_point.hpp"
#include "atspi/native/focused_element.hpp"
#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/hit_test.hpp"
#include "atspi/native/point_rules.hpp"
#include "atspi/native/property_readers.hpp"
#include "desktop_support.hpp"
#include "element/editable_lookup.hpp"
#include "element/element_focus.hpp"
#include "keyboard/text_insert.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using atspi::PointCandidate;
using kiv::testing::shared_desktop;

TEST(PointRules, RoleClasses) {
  EXPECT_TRUE(atspi::is_container_role(" List "));
  EXPECT_FALSE(atspi::is_container_role("listbox"));
  EXPECT_FALSE(atspi::is_container_role("list view"));
  EXPECT_TRUE(atspi::is_window_frame_role("Desktop Frame"));
  EXPECT_TRUE(atspi::is_web_document_role("document web"));
  EXPECT_FALSE(atspi::is_web_document_role("document frame"));
  EXPECT_TRUE(atspi::is_selectable_item_role("table cell"));
  EXPECT_FALSE(atspi::is_selectable_item_role("push button"));
}

TEST(PointRules, PickTheSmallestNonDecorativeCandidate) {
  struct Case {
    const char* what;
    std::vector<PointCandidate> candidates;
    std::int32_t x, y;
    std::optional<std::uint64_t> chosen;
  };
  const Case cases[] = {
      {"nested: the smaller wins", {{0, 0, 0, 100, 100, false}, {1, 10, 10, 20, 20, false}}, 15, 15, 1},
      {"equal areas: the earlier wins", {{0, 10, 10, 20, 20, false}, {1, 10, 10, 20, 20, false}}, 15, 15, 0},
      {"a smaller decorative loses", {{0, 0, 0, 100, 100, false}, {1, 10, 10, 5, 5, true}}, 12, 12, 0},
      {"only decorative: the smallest", {{0, 0, 0, 100, 100, true}, {1, 10, 10, 5, 5, true}}, 12, 12, 1},
      {"the right edge is outside", {{0, 10, 10, 20, 20, false}}, 30, 15, std::nullopt},
      {"the bottom edge is outside", {{0, 10, 10, 20, 20, false}}, 15, 30, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atspi::pick_point_candidate(c.candidates, c.x, c.y), c.chosen) << c.what;
}

TEST(PointRules, LegacyGtkToolkits) {
  struct Case {
    const char* name;
    const char* version;
    bool legacy;
  };
  const Case cases[] = {{" GTK ", "3.24.41", true}, {"gtk", "4.14.2", false}, {"gtk", "+3", true},
                        {"gtk", "", false},          {"gtk", "three", false},  {"GAIL", "anything", true},
                        {"gtk", "-3", false},        {"Qt", "5.15", false},    {"gtk", "99999999999.1", false}};
  for (const auto& c : cases) EXPECT_EQ(atspi::legacy_gtk_answer(c.name, c.version), c.legacy) << c.name << c.version;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen{{1280, 800}};
  EXPECT_FALSE(atspi::plausible_screen_rect(0, 0, 100, 100, screen));
  EXPECT_FALSE(atspi::plausible_screen_rect(-20000, 10, 100, 100, screen));
  EXPECT_FALSE(atspi::plausible_screen_rect(10, 10, 1, 100, screen));
  EXPECT_FALSE(atspi::plausible_screen_rect(1280, 10, 100, 100, screen));
  EXPECT_TRUE(atspi::plausible_screen_rect(1279, 10, 100, 100, screen));
}

class PointChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!x11_fixture_desktop()) return;
    session::detect_wayland_session();
    xid_ = open_fixture_window("controls", "Point Controls");
  }
  static void TearDownTestSuite() {
    if (xid_ != 0) shared_desktop().fixture_command("close Point Controls");
    xid_ = 0;
  }
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    ASSERT_NE(xid_, 0u);
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    auto app = application_of(pid_);
    ASSERT_TRUE(app);
    over_ = find_element(app->app.ref, "push button", std::string("Over"));
    under_ = find_element(app->app.ref, "push button", std::string("Under"));
    ASSERT_TRUE(over_ && under_);
    // Mapped and laid out: the Over button reads a real screen rectangle.
    for (int i = 0; i < 50; ++i) {
      over_rect_ = screen_extents(over_->ref);
      under_rect_ = screen_extents(under_->ref);
      if (over_rect_ && under_rect_ && over_rect_->width > 2 && under_rect_->width > over_rect_->width) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(over_rect_ && under_rect_);
  }
  std::pair<std::int32_t, std::int32_t> over_centre() const {
    return {over_rect_->x + over_rect_->width / 2, over_rect_->y + over_rect_->height / 2};
  }
  std::pair<std::int32_t, std::int32_t> under_corner() const { return {under_rect_->x + 3, under_rect_->y + 3}; }

  static inline std::uint64_t xid_ = 0;
  std::uint32_t pid_ = 0;
  std::optional<FoundElement> over_, under_;
  std::optional<atspi::Extents> over_rect_, under_rect_;
};

TEST_F(PointChain, TheDescentEndsOnTheButtonDrawnOnTop) {
  auto frame_and_chain = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(3s, [&]() -> std::vector<atspi::ChainNode> {
      auto app = application_of(pid_);
      if (!app || !app->children) return {};
      auto index = atspi::correlate_window_frame(connection(), pid_, xid_, *app->children);
      if (!index) return {};
      auto origin = x11::x11_window_position(xid_);
      if (!origin) return {};
      auto [x, y] = over_centre();
      const AtspiObjectRef frame = (*app->children)[*index];
      const bool legacy = atspi::is_legacy_gtk_toolkit(connection(), app->app.ref.bus_name);
      EXPECT_TRUE(legacy);  // GTK 3
      // Without the sibling check GTK answers with the first child holding the point.
      auto plain = atspi::accessible_chain_at_point(connection(), frame, x - origin->x, y - origin->y, false);
      EXPECT_GE(plain.size(), 2u);
      return atspi::accessible_chain_at_point(connection(), frame, x - origin->x, y - origin->y, legacy);
    });
  });
  ASSERT_TRUE(frame_and_chain);
  const auto& chain = *frame_and_chain;
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.back().path, over_->ref.path) << name_of({chain.back().bus_name, chain.back().path});
}

TEST_F(PointChain, HitMissAndInconclusive) {
  auto [ox, oy] = over_centre();
  auto [ux, uy] = under_corner();
  EXPECT_TRUE(std::holds_alternative<atspi::Hit>(atspi::hit_test_element(over_->ref, xid_, pid_, ox, oy)));
  EXPECT_TRUE(std::holds_alternative<atspi::Hit>(atspi::hit_test_element(under_->ref, xid_, pid_, ux, uy)));
  // A press meant for the button underneath would land on the one on top.
  auto miss = atspi::hit_test_element(under_->ref, xid_, pid_, ox, oy);
  ASSERT_TRUE(std::holds_alternative<atspi::Miss>(miss)) << miss.index();
  EXPECT_EQ(std::get<atspi::Miss>(miss).deepest.name, "Over");
  EXPECT_EQ(std::get<atspi::Miss>(miss).deepest.role, "push button");
  // A window that is not there, and a process with no application.
  EXPECT_TRUE(std::holds_alternative<atspi::Inconclusive>(atspi::hit_test_element(over_->ref, 0x7fffff, pid_, ox, oy)));
  EXPECT_TRUE(
      std::holds_alternative<atspi::Inconclusive>(atspi::hit_test_element(over_->ref, xid_, 0x7ffffff0, ox, oy)));
}

TEST_F(PointChain, AncestorWalk) {
  auto app = application_of(pid_);
  ASSERT_TRUE(app && app->children);
  auto answers = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(3s, [&] {
      auto index = atspi::correlate_window_frame(connection(), pid_, xid_, *app->children);
      const AtspiObjectRef frame = index ? (*app->children)[*index] : AtspiObjectRef{};
      return std::make_pair(atspi::is_ancestor_of(connection(), frame, over_->ref),
                            atspi::is_ancestor_of(connection(), over_->ref, under_->ref));
    });
  });
  ASSERT_TRUE(answers);
  EXPECT_TRUE(answers->first);
  EXPECT_FALSE(answers->second);
}


TEST_F(PointChain, TheFocusedElementComesFromTheFocusLog) {
  auto app = application_of(pid_);
  ASSERT_TRUE(app);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  auto focused = element::focus_element(static_cast<std::int32_t>(pid_), element::FocusTarget{entry->ref, {}, {}});
  ASSERT_TRUE(focused && *focused);
  std::optional<atspi::FocusedElement> logged;
  for (int i = 0; i < 40 && !(logged && logged->path == entry->ref.path); ++i) {
    logged = atspi::atspi_block_on([&] {
      return atspi::with_operation_deadline(1500ms, [&] { return atspi::focused_accessible_from_log(connection(), pid_); });
    }).value_or(std::nullopt);
    if (!(logged && logged->path == entry->ref.path)) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->path, entry->ref.path);
  EXPECT_EQ(logged->bus_name, entry->ref.bus_name);
  EXPECT_FALSE(atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(1500ms, [&] { return atspi::focused_accessible_from_log(connection(), 0x7ffffff0); });
  }).value_or(std::nullopt));
  // The focus reports of the click and typing tools.
  auto after = atspi::focus_after_press(pid_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, "text");
  EXPECT_EQ(atspi::focused_element_editable(pid_), 1);
  EXPECT_EQ(atspi::focused_element_editable(0x7ffffff0), 2);
  EXPECT_FALSE(atspi::focus_after_press(0x7ffffff0));
}


// The first text element under `root` that takes input (sensitive).
std::optional<FoundElement> sensitive_text_under(const AtspiObjectRef& root, int depth = 0) {
  if (depth > 30) return std::nullopt;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return std::nullopt;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), child);
    if (!proxy.ok()) continue;
    auto role = atspi::bounded_get_role_name(proxy.value());
    auto states = atspi::bounded_get_state(proxy.value());
    if (role.ok() && role.value() == "text" && states.ok() && states.value().has(atspi::state::sensitive)) {
      return FoundElement{child, role.value(), ""};
    }
    if (auto deeper = sensitive_text_under(child, depth + 1)) return deeper;
  }
  return std::nullopt;
}

// A process-only write goes to the focused field alone, never to a password
// field the agent did not name.
TEST_F(PointChain, EditableLookupWritesOnlyTheFocusedField) {
  // A window of its own: the main window's entry is shared by other tests.
  ASSERT_NE(open_fixture_window("values", "Lookup Values"), 0u);
  struct Close {
    ~Close() { kiv::testing::shared_desktop().fixture_command("close Lookup Values"); }
  } close;
  auto app = application_of(pid_);
  ASSERT_TRUE(app);
  auto frame = find_element(app->app.ref, "frame", std::string("Lookup Values"));
  ASSERT_TRUE(frame);
  auto entry = sensitive_text_under(frame->ref);  // not the insensitive one
  auto secret = find_element(app->app.ref, "password text");
  ASSERT_TRUE(entry && secret);
  // A window that has just been mapped may decline the first grab.
  auto focus = [&](const AtspiObjectRef& ref) {
    for (int i = 0; i < 6; ++i) {
      auto f = element::focus_element(static_cast<std::int32_t>(pid_), element::FocusTarget{ref, {}, {}});
      if (f && *f) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(focus(entry->ref));
  const auto before = keyboard::read_element_text(entry->ref).value_or("");
  auto written = element::atspi_editable_lookup(pid_, "zq");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_NE(keyboard::read_element_text(entry->ref).value_or("").find("zq"), std::string::npos) << before;

  ASSERT_TRUE(focus(secret->ref));
  const auto secret_before = keyboard::read_element_text(secret->ref);
  // The focus log may still name the entry for a moment; wait for the password field.
  for (int i = 0; i < 40; ++i) {
    auto logged = atspi::atspi_block_on([&] {
      return atspi::with_operation_deadline(1500ms, [&] { return atspi::focused_accessible_from_log(connection(), pid_); });
    }).value_or(std::nullopt);
    if (logged && logged->path == secret->ref.path) break;
    std::this_thread::sleep_for(50ms);
  }
  auto refused = element::atspi_editable_lookup(pid_, "leak");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no writable AT-SPI element found for pid " + std::to_string(pid_));
  EXPECT_EQ(keyboard::read_element_text(secret->ref), secret_before);

  std::vector<walk::SnapshotNode> nodes(3);
  nodes[0].editable_text = true;  // not focused
  nodes[1].editable_text = true;
  nodes[1].focused = true;
  nodes[1].role = "password text";
  EXPECT_EQ(element::choose_insert_target(nodes), nullptr);
  nodes[2].editable_text = true;
  nodes[2].focused = true;
  nodes[2].role = "text";
  EXPECT_EQ(element::choose_insert_target(nodes), &nodes[2]);
}

TEST(PropertyReaders, ChildCountAndWarmUpBounds) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto bad_name = atspi::read_child_count(connection(), "not a name", "/org/a11y/atspi/accessible/root");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message().rfind("bad a11y destination: ", 0), 0u);
  auto bad_path = atspi::read_child_count(connection(), ":1.1", "");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message().rfind("bad a11y path: ", 0), 0u);
  auto app = application_of(static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
  ASSERT_TRUE(app);
  auto count = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(3s, [&] {
      return atspi::read_child_count(connection(), app->app.ref.bus_name, app->app.ref.path);
    });
  });
  ASSERT_TRUE(count && *count);
  EXPECT_GE(**count, 1);
  EXPECT_EQ(atspi::warm_up_wait_bound(std::nullopt), 1500ms);
  EXPECT_EQ(atspi::warm_up_wait_bound(10s), 1500ms);
  EXPECT_EQ(atspi::warm_up_wait_bound(2s), 1s);
  EXPECT_EQ(atspi::warm_up_wait_bound(-1s), 0s);
}

}  // namespace
}  // namespace kiv::platform::test
