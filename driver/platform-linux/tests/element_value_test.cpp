// Value writes into the fixture's controls: a write counts only when it
// reads back; read-only fields and clamped numbers are reported unwritten,
// and an index whose element changed is refused.
#include "desktop_support.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/element_focus.hpp"
#include "element/element_value.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_entry.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

class ElementValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("controls", "Values");
    ASSERT_NE(xid_, 0u);
  }
  void TearDown() override { shared_desktop().fixture_command("close Values"); }
  std::optional<walk::SnapshotElement> element(const std::string& role, const std::string& name,
                                              bool whole_process = false) {
    walk::SnapshotRequest r;
    r.pid = pid_;
    r.window_id = whole_process ? 0 : xid_;
    r.timeout = 20s;
    auto s = walk::walk_tree_with_retry(r);
    for (const auto& e : s.elements) {
      if (e.role == role && e.name.value_or("") == name) return e;
    }
    ADD_FAILURE() << "no " << role << " \"" << name << "\" in\n" << s.tree_markdown;
    return std::nullopt;
  }
  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
};

TEST_F(ElementValues, ReadOnlyEntryIsNotWritten) {
  auto fixed = element("text", "fixed text");
  ASSERT_TRUE(fixed && fixed->object_ref);
  auto r = element::set_value_cached_element(*fixed->object_ref, "changed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("not_editable: ", 0), 0u) << r.error().message();
  EXPECT_EQ(atspi::read_value(*fixed->object_ref).value(), std::optional<std::string>("fixed text"));
}

TEST_F(ElementValues, NumbersMustReadBack) {
  auto spin = element("spin button", "");
  ASSERT_TRUE(spin && spin->object_ref);
  auto clamped = element::set_value_cached_element(*spin->object_ref, "99");
  ASSERT_FALSE(clamped.has_value());
  EXPECT_EQ(clamped.error().message().rfind("value_not_applied: ", 0), 0u) << clamped.error().message();
  auto ok = element::set_value_cached_element(*spin->object_ref, "7");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->read_back, "7.0");
  auto words = element::set_value_cached_element(*spin->object_ref, "seven");
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().message(), "value 'seven' is not numeric for a Value element");
}

TEST_F(ElementValues, IndexRouteRefusesAnotherElement) {
  // Without a window, rows count the process's actionable elements in the
  // application's order, as the index route does.
  auto spin = element("spin button", "", true);
  ASSERT_TRUE(spin && spin->row);
  auto wrong = element::set_value_by_index(static_cast<std::int32_t>(pid_), *spin->row, "5",
                                           element::RecordedElement{"push button", "Not this"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::cached_element_gone) << wrong.error().message();
  auto right = element::set_value_by_index(static_cast<std::int32_t>(pid_), *spin->row, "5",
                                           element::RecordedElement{"spin button", ""});
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->read_back, "5.0");
}

TEST_F(ElementValues, FocusIsReadBack) {
  auto over = element("push button", "Over");
  ASSERT_TRUE(over && over->object_ref);
  auto focused = element::focus_element(static_cast<std::int32_t>(pid_), {over->object_ref, std::nullopt, std::nullopt});
  ASSERT_TRUE(focused.has_value()) << focused.error().message();
  EXPECT_TRUE(*focused);
  // A gone address with an index but no recorded identity is not retried on the index.
  element::FocusTarget stale{AtspiObjectRef{over->object_ref->bus_name, "/org/a11y/atspi/accessible/999999"}, 0,
                             std::nullopt};
  auto refused = element::focus_element(static_cast<std::int32_t>(pid_), stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::cached_element_gone) << refused.error().message();
}

// Inside an action that is over, the focus does not move.
TEST_F(ElementValues, NoFocusMovesOnceTheActionIsOver) {
  auto over = element("push button", "Over");
  auto other = element("spin button", "");
  ASSERT_TRUE(over && over->object_ref && other && other->object_ref);
  auto focused_state = [&](const AtspiObjectRef& ref) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
    if (!proxy.ok()) return false;
    auto st = atspi::bounded_get_state(proxy.value());
    return st.ok() && st.value().has(atspi::state::focused);
  };
  for (bool cancelled : {true, false}) {
    auto first = element::focus_element(static_cast<std::int32_t>(pid_), {over->object_ref, std::nullopt, std::nullopt});
    ASSERT_TRUE(first && *first);
    {
      session::ActionScope scope(session::new_action_scope(cancelled ? 10s : 0s));
      if (cancelled) session::cancel_action_io(*scope.context());
      auto refused =
          element::focus_element(static_cast<std::int32_t>(pid_), {other->object_ref, std::nullopt, std::nullopt});
      ASSERT_FALSE(refused.has_value()) << (cancelled ? "cancelled" : "expired");
      EXPECT_EQ(refused.error().message(), session::foreground_timeout_error().message());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(focused_state(*over->object_ref)) << (cancelled ? "cancelled" : "expired");
    EXPECT_FALSE(focused_state(*other->object_ref)) << (cancelled ? "cancelled" : "expired");
  }
}

TEST(ElementValueRules, Numbers) {
  EXPECT_EQ(element::parse_number("7"), 7.0);
  EXPECT_EQ(element::parse_number("-1.5e3"), -1500.0);
  EXPECT_TRUE(element::parse_number("Infinity").has_value());
  EXPECT_FALSE(element::parse_number(" 7"));
  EXPECT_FALSE(element::parse_number("0x10"));
  EXPECT_FALSE(element::parse_number("1,000"));
  EXPECT_TRUE(element::same_number(0.1 + 0.2, 0.3));
  EXPECT_FALSE(element::same_number(99, 10));
}

}  // namespace
}  // namespace kiv::platform::test
