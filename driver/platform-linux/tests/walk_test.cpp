// The tree walk of the fixture, the window-membership proof built on it, the
// quarantine of an application that stops answering, and the small services
// around a walk.
#include <thread>

#include "atspi/native/element_ops.hpp"
#include "atspi/native/membership.hpp"
#include "atspi/native/walk_support.hpp"
#include "desktop_support.hpp"
#include "session/wayland_session.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using atspi::Clock;
using kiv::testing::shared_desktop;

class FixtureWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  }
  walk::WalkResult walk_window(std::uint64_t window_id) {
    auto outcome = atspi::atspi_block_on([&] {
      return atspi::with_operation_deadline(6s, [&] { return walk::walk_accessible_tree(connection(), {}, window_id, pid_); });
    });
    if (!outcome || !std::holds_alternative<walk::WalkResult>(*outcome)) {
      ADD_FAILURE() << "walk failed";
      return {};
    }
    return std::get<walk::WalkResult>(*outcome);
  }
  static const walk::SnapshotNode* node(const walk::WalkResult& r, const std::string& role, const std::string& name) {
    for (const auto& n : r.nodes) {
      if (n.role == role && n.name == name) return &n;
    }
    return nullptr;
  }
  std::uint32_t pid_ = 0;
};

TEST_F(FixtureWalk, RecordsTheElementsOfTheWindow) {
  auto r = walk_window(shared_desktop().fixture_xid());
  EXPECT_EQ(r.frame_index, 0u);
  EXPECT_FALSE(r.truncation.has_value());
  ASSERT_FALSE(r.nodes.empty());
  EXPECT_EQ(r.nodes.front().role, "frame");
  EXPECT_EQ(r.nodes.front().depth, 0u);
  const auto* button = node(r, "push button", "Press me");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->actions, std::vector<std::string>{"click"});
  EXPECT_TRUE(button->shown);
  EXPECT_EQ(button->enabled, walk::Tri::yes);
  EXPECT_TRUE(button->has_component);
  EXPECT_TRUE(walk::is_actionable(*button));
  ASSERT_TRUE(button->resolved_ref.has_value());
  EXPECT_EQ(button->resolved_ref->first.path, button->path);
  EXPECT_EQ(button->resolved_ref->second.path, r.nodes.front().path);
  const auto* slider = node(r, "slider", "");
  ASSERT_NE(slider, nullptr);
  EXPECT_TRUE(slider->has_value);
  EXPECT_EQ(slider->value, "42.0");
  const auto* check = node(r, "check box", "Remember me");
  ASSERT_NE(check, nullptr);
  EXPECT_NE(check->checked, walk::Tri::unknown);
  // The entry has no name of its own: its text stands in, and is its value.
  bool entry_found = false;
  for (const auto& n : r.nodes) {
    if (n.role == "text" && n.editable_text) {
      entry_found = true;
      EXPECT_EQ(n.value, "hello");
      EXPECT_EQ(n.name, "hello");
    }
  }
  EXPECT_TRUE(entry_found);
  const auto* label = node(r, "label", "Ready");
  if (label != nullptr) {
    EXPECT_FALSE(walk::is_actionable(*label));
  }
}

TEST_F(FixtureWalk, BudgetsTruncateTheWalk) {
  auto outcome = atspi::atspi_block_on([&] {
    return walk::walk_accessible_tree(connection(), walk::WalkLimits{3, std::nullopt}, 0, pid_);
  });
  auto& r = std::get<walk::WalkResult>(outcome);
  ASSERT_TRUE(r.truncation.has_value());
  EXPECT_STREQ(r.truncation->reason, "node_budget");
  EXPECT_EQ(r.truncation->visited, r.nodes.size());
  EXPECT_GT(r.truncation->pending, 0u);
  std::size_t actionable = 0;
  for (const auto& n : r.nodes) actionable += n.shown && walk::is_actionable(n);
  EXPECT_EQ(actionable, 3u);
}

TEST_F(FixtureWalk, MembershipOfElementsInWindows) {
  std::string answer;
  ASSERT_TRUE(shared_desktop().fixture_command("open Drafts", kiv::testing::Fixture::x11, &answer));
  struct Close {
    ~Close() { EXPECT_TRUE(shared_desktop().fixture_command("close Drafts")); }
  } close;
  std::uint64_t main_xid = shared_desktop().fixture_xid();
  std::uint64_t drafts_xid = std::strtoull(answer.c_str() + 8, nullptr, 10);
  auto r = walk_window(drafts_xid);
  ASSERT_EQ(r.frame_index, 1u);
  const auto* press = node(r, "push button", "Press me");
  const auto* close_me = node(r, "push button", "Close me");
  ASSERT_NE(press, nullptr);
  ASSERT_NE(close_me, nullptr);
  auto press_id_ref = [](const walk::SnapshotNode* n) { return AtspiObjectRef{n->bus_name, n->path}; };
  atspi::ElementIdentity press_id = *press->resolved_ref;
  atspi::ElementIdentity close_id = *close_me->resolved_ref;
  atspi::ElementIdentity gone = atspi::RecordedIdentity{{press->bus_name, "/org/a11y/atspi/accessible/987654"},
                                                        press->resolved_ref->second};

  struct Case {
    const char* name;
    atspi::ElementIdentity id;
    std::optional<std::vector<std::uint64_t>> gnome;
    std::uint64_t window;
    std::uint32_t pid;
    std::optional<std::string> error;  // none: proven
    ErrorKind kind;
  };
  const auto unproven = ErrorKind::window_membership_unproven;
  const Case cases[] = {
      {"in its frame", press_id, std::nullopt, main_xid, pid_, std::nullopt, ErrorKind::plain},
      {"in the other frame", close_id, std::nullopt, main_xid, pid_, "element does not belong to the requested window",
       unproven},
      {"second window", close_id, std::nullopt, drafts_xid, pid_, std::nullopt, ErrorKind::plain},
      {"no window named", close_id, std::nullopt, 0, pid_, std::nullopt, ErrorKind::plain},
      {"vanished", gone, std::nullopt, main_xid, pid_, "the element is no longer in the application's accessibility tree",
       unproven},
      {"stored address, other frame", atspi::CachedAddress{press_id_ref(close_me)}, std::nullopt, main_xid, pid_,
       "element does not belong to the requested window", unproven},
      {"stored address, its frame", atspi::CachedAddress{press_id_ref(press)}, std::nullopt, main_xid, pid_,
       std::nullopt, ErrorKind::plain},
      {"stored address gone", atspi::CachedAddress{{press->bus_name, "/org/a11y/atspi/accessible/987654"}},
       std::nullopt, main_xid, pid_, "the element is no longer in the application's accessibility tree", unproven},
      {"row past the end", std::uint64_t{100000}, std::nullopt, 0, pid_,
       "the element is no longer in the application's accessibility tree", unproven},
      {"unknown window, helper lists it alone", press_id, std::vector<std::uint64_t>{0x7ffff}, 0x7ffff, pid_,
       std::nullopt, ErrorKind::plain},
      {"unknown window, helper lists more", press_id, std::vector<std::uint64_t>{0x7ffff, 9}, 0x7ffff, pid_,
       "the accessibility frame of this GNOME window is unproven and its process has other windows", unproven},
      {"unknown window, no helper", press_id, std::nullopt, 0x7ffff, pid_,
       "the accessibility frame of this GNOME window is unproven and its process has other windows", unproven},
      {"no application", press_id, std::nullopt, 0, static_cast<std::uint32_t>(::getpid()),
       "no AT-SPI application for pid " + std::to_string(::getpid()), ErrorKind::plain},
  };
  for (const auto& c : cases) {
    auto r = atspi::atspi_block_on([&] { return atspi::window_membership_walk(c.id, c.gnome, c.window, c.pid, 6s); });
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
  }
  // On X11 no proof is needed.
  auto verdict = atspi::verify_window_membership(close_id, pid_, main_xid);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->skipped);
}

TEST_F(FixtureWalk, AnUnresponsiveApplicationIsQuarantinedUntilItAnswers) {
  auto app = application_of(pid_);
  ASSERT_TRUE(app);
  auto ipid = static_cast<std::int32_t>(pid_);
  ASSERT_TRUE(shared_desktop().fixture_command("hang 1200"));
  atspi::quarantine_unresponsive_application(ipid, app->app.ref);
  atspi::quarantine_unresponsive_application(ipid, app->app.ref);  // a second report starts no second probe
  EXPECT_TRUE(atspi::is_quarantined(ipid));
  auto started = Clock::now();
  auto outcome = atspi::atspi_block_on([&] { return walk::walk_accessible_tree(connection(), {}, 0, pid_); });
  EXPECT_LT(Clock::now() - started, 100ms);  // no D-Bus call at all
  auto& r = std::get<walk::WalkResult>(outcome);
  EXPECT_TRUE(r.nodes.empty());
  ASSERT_TRUE(r.truncation.has_value());
  EXPECT_STREQ(r.truncation->reason, "app_unresponsive");
  EXPECT_EQ(r.truncation->visited, 0u);
  EXPECT_EQ(r.truncation->pending, 0u);
  ASSERT_TRUE(shared_desktop().wait_fixture_answer("ok hang"));
  // The probe hears from the application and lets it go.
  auto until = Clock::now() + 5s;
  while (atspi::is_quarantined(ipid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(atspi::is_quarantined(ipid));
}

TEST(WalkSupport, LocksOwnersAndNames) {
  atspi::AtspiObjectRef root{":1.5", "/a"};
  auto a = atspi::walk_lock_for_root(7, root);
  EXPECT_EQ(a, atspi::walk_lock_for_root(7, root));
  EXPECT_NE(a, atspi::walk_lock_for_root(7, {":1.5", "/b"}));
  EXPECT_TRUE(a->acquire_until(Clock::now() + 10ms));
  EXPECT_FALSE(a->acquire_until(Clock::now() + 10ms));  // one holder at a time
  a->close_warmed();
  EXPECT_FALSE(a->acquire_until(Clock::now() + 1s));  // closed: returns at once
  EXPECT_TRUE(a->warmed());

  EXPECT_TRUE(atspi::is_decorative_role("static text"));
  EXPECT_FALSE(atspi::is_decorative_role("Label"));
  EXPECT_FALSE(atspi::is_decorative_role("text"));
  EXPECT_EQ(atspi::owned_child_refs({{"", "/x"}, {":1.2", "/y"}}), (std::vector<atspi::AtspiObjectRef>{{":1.2", "/y"}}));
  for (const char* doc : {"document frame", "Document Web", "DOCUMENT", "embedded", "EMBEDDED"}) {
    EXPECT_TRUE(atspi::is_document_role(doc)) << doc;
  }
  EXPECT_FALSE(atspi::is_document_role("embedded component"));
  EXPECT_FALSE(atspi::is_document_role("frame"));
  EXPECT_TRUE(atspi::is_web_process_bus_name("org.webkit.WebKitWebProcess-1"));
  EXPECT_FALSE(atspi::is_web_process_bus_name(":1.42"));
  EXPECT_TRUE(atspi::is_form_control_role("check box"));
  for (const char* not_form : {"checkbox", "Check Box", "check  box", "password"}) {
    EXPECT_FALSE(atspi::is_form_control_role(not_form)) << not_form;
  }
  EXPECT_TRUE(walk::is_actionable_element("Push Button ", false, false, false, false, true, walk::Tri::yes));
  EXPECT_FALSE(walk::is_actionable_element("label", true, false, false, false, true, walk::Tri::yes));
  EXPECT_FALSE(walk::is_actionable_element("link", true, false, false, false, true, walk::Tri::unknown));
  EXPECT_TRUE(walk::is_actionable_element("link", true, false, false, false, true, walk::Tri::no));
}

TEST(WalkSupport, OwnerResolutionAsksOncePerName) {
  ASSERT_TRUE(x11_fixture_desktop());
  atspi::OwnerCache cache;
  // Unique names need no question, even with the deadline passed.
  auto unique = atspi::with_operation_deadline(-1ns, [&] {
    return atspi::resolve_reference_owner(connection(), {":1.9", "/p"}, cache);
  });
  EXPECT_EQ(**unique, (atspi::AtspiObjectRef{":1.9", "/p"}));
  EXPECT_TRUE(cache.empty());
  auto registry = atspi::resolve_reference_owner(connection(), {"org.a11y.atspi.Registry", "/p"}, cache);
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->bus_name[0], ':');
  EXPECT_EQ(registry->path, "/p");
  EXPECT_FALSE(atspi::resolve_reference_owner(connection(), {"org.kiv.NoSuchName", "/p"}, cache));
  EXPECT_FALSE(atspi::resolve_reference_owner(connection(), {"not a name", "/p"}, cache));
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache["org.kiv.NoSuchName"].has_value());
  // A cached failure is not asked again, even when the deadline has passed.
  auto late = atspi::with_operation_deadline(-1ns, [&] {
    return atspi::resolve_reference_owner(connection(), {"org.a11y.atspi.Registry", "/q"}, cache);
  });
  EXPECT_EQ((*late)->bus_name, registry->bus_name);
  auto uncached = atspi::with_operation_deadline(-1ns, [&] {
    return atspi::resolve_reference_owner(connection(), {"org.kiv.Other", "/q"}, cache);
  });
  EXPECT_FALSE(uncached->has_value());
  EXPECT_FALSE(cache["org.kiv.Other"].has_value());
}

TEST(WalkSupport, ToolkitName) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto app = application_of(static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
  ASSERT_TRUE(app);
  EXPECT_EQ(atspi::application_toolkit_name(connection(), app->app.ref), std::optional<std::string>("gtk"));
  EXPECT_EQ(atspi::application_toolkit_name(connection(), {"not a name", "/"}), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform::test
