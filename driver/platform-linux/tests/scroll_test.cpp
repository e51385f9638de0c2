// Scrolling elements through AT-SPI: the value scroll of the fixture's slider
// and scroll bar, movement observation on its scrolled list, and the rules of
// the directional path.
#include <cmath>
#include <thread>

#include "atspi/native/element_ops.hpp"
#include "atspi/native/scroll.hpp"
#include "desktop_support.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using atspi::Clock;
using kiv::testing::shared_desktop;

class FixtureScroll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = shared_desktop().fixture_pid();
    auto c = atspi::atspi_connection();
    auto walked = atspi::atspi_block_on([&] { return walk::walk_accessible_tree_task(**c, pid_); });
    ASSERT_TRUE(std::holds_alternative<std::vector<walk::SnapshotNode>>(walked));
    nodes_ = std::get<std::vector<walk::SnapshotNode>>(walked);
  }
  std::optional<std::size_t> index_of(const std::string& role, std::size_t nth = 0) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].role == role && nth-- == 0) return i;
    }
    return std::nullopt;
  }
  atspi::ElementIdentity identity(std::size_t i) { return *nodes_[i].resolved_ref; }
  std::optional<std::string> value_of(std::size_t i) {
    auto v = atspi::read_value(nodes_[i].resolved_ref->first);
    return v ? *v : std::nullopt;
  }
  std::int32_t pid_ = 0;
  std::vector<walk::SnapshotNode> nodes_;
};

TEST_F(FixtureScroll, ASliderScrollsThroughItsValue) {
  auto slider = index_of("slider");
  ASSERT_TRUE(slider);
  auto down = atspi::scroll_element(pid_, identity(*slider), "down", 2, false);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->completed);
  EXPECT_EQ(down->acknowledged, 1u);
  EXPECT_FALSE(down->failure.has_value());
  auto after_down = value_of(*slider);
  // "Up" with a capital letter is not "up": it scrolls down as well.
  auto again = atspi::scroll_element(pid_, identity(*slider), "Up", 1, true);
  ASSERT_TRUE(again);
  auto after_again = value_of(*slider);
  auto up = atspi::scroll_element(pid_, identity(*slider), "up", 3, false);
  ASSERT_TRUE(up);
  ASSERT_TRUE(after_down && after_again);
  EXPECT_GT(std::stod(*after_down), 42.0);
  EXPECT_GT(std::stod(*after_again), std::stod(*after_down));
  EXPECT_EQ(value_of(*slider), "42.0");  // back where it started
}

TEST_F(FixtureScroll, RefusalsBeforeAnythingIsSent) {
  auto label = index_of("label");
  ASSERT_TRUE(label);
  auto none = atspi::scroll_element(pid_, identity(*label), "down", 1, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the element exposes neither directional scroll actions nor Value");
  auto gone = atspi::scroll_element(pid_, std::uint64_t{100000}, "down", 1, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "element 100000 not found (total: " + std::to_string(nodes_.size()) + ")");
  auto vanished = atspi::scroll_element(
      pid_, atspi::RecordedIdentity{{nodes_[0].bus_name, "/org/a11y/atspi/accessible/987654"}, nodes_[0].resolved_ref->second},
      "down", 1, false);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message(), "the observed element is no longer in the application's accessibility tree");
  auto no_app = atspi::scroll_element(::getpid(), std::uint64_t{0}, "down", 1, false);
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().message(), "no AT-SPI application for pid " + std::to_string(::getpid()));
}

TEST_F(FixtureScroll, ListMovementIsObservedUntilItSettles) {
  // The scrolled window holds the list; its vertical scroll bar moves it.
  auto pane = index_of("scroll pane");
  ASSERT_TRUE(pane);
  std::optional<std::size_t> bar;
  for (std::size_t i = *pane + 1; i < nodes_.size() && nodes_[i].depth > nodes_[*pane].depth; ++i) {
    if (nodes_[i].role == "scroll bar" && !bar) bar = i;
  }
  ASSERT_TRUE(bar);
  auto pane_proxies = atspi::bounded_get_proxies(nodes_[*pane].accessible);
  ASSERT_TRUE(pane_proxies.ok());
  auto set = atspi::select_scroll_probes(pane_proxies.value(), nodes_, *pane);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_GE(set->probes.size(), 1u);
  EXPECT_LE(set->probes.size(), 8u);
  EXPECT_EQ(set->baseline.size(), set->probes.size());

  // Whichever scroll bar is vertical moves the rows up when its value grows.
  auto bars = atspi::bounded_get_proxies(nodes_[*bar].accessible);
  auto value = atspi::bounded_value_proxy(bars.value());
  ASSERT_TRUE(value.ok());
  std::optional<atspi::Positions> settled;
  for (std::size_t i = *bar; i < nodes_.size() && !settled; ++i) {
    if (nodes_[i].role != "scroll bar") continue;
    auto proxies = atspi::bounded_get_proxies(nodes_[i].accessible);
    auto v = atspi::bounded_value_proxy(proxies.value());
    auto max = atspi::bounded_value_property(v.value(), "MaximumValue");
    if (!max.ok() || max.value() <= 0) continue;
    // A small move, so that no probe row leaves the view.
    ASSERT_TRUE(atspi::bounded_set_current_value(v.value(), 10.0).ok());
    auto r = atspi::wait_for_scroll_settle(*set, "down", set->baseline, Clock::now() + 3s);
    if (r) settled = *r;
    else ADD_FAILURE() << r.error().message() << " baseline " << atspi::positions_text(set->baseline);
    atspi::bounded_set_current_value(v.value(), 0.0);
  }
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(atspi::probes_moved(set->baseline, *settled, "down"));
  // Nothing moves now the list is back: not settled before the deadline.
  auto still = atspi::wait_for_scroll_settle(*set, "down", set->baseline, Clock::now() + 300ms);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "scroll movement did not settle before deadline");
}

TEST(ScrollRules, DirectionsValuesAndProbes) {
  using P = std::pair<std::string, std::string>;
  auto names = [](const char* d) {
    auto [a, b] = atspi::scroll_action_names(d);
    return P{a, b};
  };
  EXPECT_EQ(names("up"), P("scrollup", "scrollbackward"));
  EXPECT_EQ(names("left"), P("scrollleft", "scrollbackward"));
  EXPECT_EQ(names("right"), P("scrollright", "scrollforward"));
  EXPECT_EQ(names("Up"), P("scrolldown", "scrollforward"));
  EXPECT_EQ(atspi::compact_action_name("Scroll Up"), "scrollup");
  EXPECT_EQ(atspi::compact_action_name("scroll_up"), "scrollup");
  EXPECT_EQ(atspi::compact_action_name("scroll-up"), "scrollup");

  struct Case {
    double current, minimum, maximum, step;
    const char* direction;
    std::uint64_t amount;
    double expected;
  };
  for (const Case& c : {Case{10, 0, 100, 5, "up", 3, 0}, Case{10, 0, 100, 1, "up", 3, 7}, Case{10, 0, 10, 1, "down", 1, 10},
                        Case{10, 0, 100, 5, "down", 0, 15}, Case{10, 0, 100, 2, "left", 2, 6}}) {
    EXPECT_EQ(atspi::scrolled_value(c.current, c.minimum, c.maximum, c.step, c.direction, c.amount), c.expected)
        << c.current << " " << c.direction;
  }
  EXPECT_TRUE(std::isnan(atspi::scrolled_value(std::nan(""), 0, 100, 1, "down", 1)));

  using atspi::Positions;
  EXPECT_TRUE(atspi::probes_moved({{12, 40}}, {{12, 16}}, "down"));
  EXPECT_FALSE(atspi::probes_moved({{12, 40}}, {{12, 64}}, "down"));
  EXPECT_TRUE(atspi::probes_moved({{12, 40}}, {{12, 64}}, "up"));
  EXPECT_TRUE(atspi::probes_moved({{12, 40}}, {{20, 40}}, "left"));
  EXPECT_TRUE(atspi::probes_moved({{12, 40}}, {{2, 40}}, "right"));
  EXPECT_EQ(atspi::positions_text({{12, 40}, {12, 64}}), "[(12, 40), (12, 64)]");

  std::vector<walk::SnapshotNode> nodes(75);
  nodes[0].depth = 0;
  nodes[1].depth = 1;
  for (std::size_t i = 2; i < 72; ++i) nodes[i].depth = 2;
  nodes[72].depth = 1;
  auto candidates = atspi::scroll_probe_candidates(nodes, 1);
  ASSERT_EQ(candidates.size(), 64u);  // 70 descendants, the first 64
  EXPECT_EQ(candidates.front(), 2u);
  EXPECT_TRUE(atspi::scroll_probe_candidates(nodes, 72).empty());
}

}  // namespace
}  // namespace kiv::platform::test
