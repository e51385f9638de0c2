// Window ids for ext foreign toplevels: the process-wide registry, the
// listing that fills it, and the window capture route that turns an id back
// into the compositor's identifier, against the libwayland-server stand-in
// (no compositor here offers the ext toplevel list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "capture/ext_toplevel_ids.hpp"
#include "capture/window_capture.hpp"
#include "ext_capture_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

using test::ExtStandIn;
using test::ExtStandInConfig;

TEST(ExtToplevelIds, NumbersAreGivenOnceAndNeverChange) {
  auto a = assign_ext_toplevel_id("registry-a");
  auto b = assign_ext_toplevel_id("registry-b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a >> 32, 0x10000u);
  EXPECT_GE(*a, kExtToplevelIdBase + 0xF0000000u);
  EXPECT_EQ(*b, *a + 1);
  // Asked again: the same id; identifiers differ byte for byte.
  EXPECT_EQ(*assign_ext_toplevel_id("registry-a"), *a);
  auto upper = assign_ext_toplevel_id("REGISTRY-A");
  ASSERT_TRUE(upper);
  EXPECT_NE(*upper, *a);

  struct Lookup {
    std::uint64_t id;
    std::optional<std::string> identifier;
  } lookups[] = {
      {*a, "registry-a"},
      {*b, "registry-b"},
      {0xE0000000u, std::nullopt},                       // a KWin id
      {42, std::nullopt},                                // a small number
      {kExtToplevelIdBase + 7, std::nullopt},            // never given out
      {(kExtToplevelIdBase << 1) + (*a & 0xFFFFFFFFu), std::nullopt},  // another space, same low bits
  };
  for (const auto& l : lookups) EXPECT_EQ(ext_toplevel_identifier_for_id(l.id), l.identifier) << std::hex << l.id;
}

TEST(ExtToplevelIds, ExhaustedSpaceKeepsKnownIdentifiers) {
  auto known = assign_ext_toplevel_id("before-exhaustion");
  ASSERT_TRUE(known);
  testing_only::set_next_ext_number(0xFFFFFFFEu);
  auto last = assign_ext_toplevel_id("the-last-number");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, kExtToplevelIdBase + 0xFFFFFFFEu);
  auto none = assign_ext_toplevel_id("one-too-many");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ext toplevel numeric id space exhausted");
  EXPECT_EQ(*assign_ext_toplevel_id("before-exhaustion"), *known);
  EXPECT_EQ(*assign_ext_toplevel_id("the-last-number"), *last);
  // Give the other tests of this process numbers again.
  testing_only::set_next_ext_number(static_cast<std::uint32_t>(*known - kExtToplevelIdBase) + 0x1000);
}

class ExtToplevelRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-extids-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-ext";
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) saved_ = v;
    ::setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("WAYLAND_DISPLAY", saved_->c_str(), 1);
    else ::unsetenv("WAYLAND_DISPLAY");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
  std::optional<std::string> saved_;
};

TEST_F(ExtToplevelRoute, ListedWindowIsCapturedByItsIdentifier) {
  ExtStandInConfig config;
  config.toplevels = {"route-one", "route-two", ""};  // an empty identifier is skipped
  ExtStandIn server(path_, config);
  auto listed = list_ext_toplevels(true);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->has_value());
  const auto& windows = **listed;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_LT(windows[0].window_id, windows[1].window_id);
  EXPECT_EQ(windows[0].identifier, "route-one");
  EXPECT_EQ(windows[1].identifier, "route-two");
  EXPECT_EQ(windows[1].title, "stand-in");

  // A second listing (another connection) keeps the ids.
  auto again = list_ext_toplevels(false);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((**again)[1].window_id, windows[1].window_id);

  // The route captures the second toplevel: its colour is {10+1, 20+1, 30+1}.
  auto answer = capture_window_route(WindowCaptureRoute::ExtToplevel, windows[1].window_id, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<RgbaImage>(answer))
      << (std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "not applicable");
  const auto& image = std::get<RgbaImage>(answer);
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.pixels[(1 * 4 + 1) * 4 + 0], 11);
  EXPECT_EQ(image.pixels[(1 * 4 + 1) * 4 + 2], 31);
  auto log = server.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "create_session options=0 source=1"), log.end());
}

TEST_F(ExtToplevelRoute, AnswersOfTheRoute) {
  // Ids the registry never gave out are not this route's.
  for (std::uint64_t id : {std::uint64_t{0x400001}, std::uint64_t{0xE0000001u}, kExtToplevelIdBase + 3})
    EXPECT_TRUE(std::holds_alternative<NotApplicable>(
        capture_window_route(WindowCaptureRoute::ExtToplevel, id, std::nullopt)));

  // A registered window the compositor no longer lists is refused, not
  // passed to a cheaper route.
  auto gone = assign_ext_toplevel_id("route-gone");
  ASSERT_TRUE(gone);
  {
    ExtStandIn server(path_, {});
    auto answer = capture_window_route(WindowCaptureRoute::ExtToplevel, *gone, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer));
    EXPECT_EQ(std::get<std::string>(answer),
              "surface_identity_unproven: Wayland capture cannot prove pixels belong to window " +
                  std::to_string(*gone) + ": ext toplevel capture: the compositor no longer lists toplevel route-gone");
  }
  // No compositor at all.
  auto answer = capture_window_route(WindowCaptureRoute::ExtToplevel, *gone, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_NE(std::get<std::string>(answer).find(": ext toplevel capture: could not connect"), std::string::npos);

  // Listing without the list global, and the capture-ready gate.
  {
    ExtStandInConfig no_list;
    no_list.toplevel_list = false;
    ExtStandIn server(path_, no_list);
    auto listed = list_ext_toplevels(false);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "compositor does not expose ext_foreign_toplevel_list_v1");
  }
  {
    ExtStandInConfig no_sources;
    no_sources.toplevel_sources = false;
    ExtStandIn server(path_, no_sources);
    auto ready = list_ext_toplevels(true);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->has_value());
    auto all = list_ext_toplevels(false);
    ASSERT_TRUE(all && all->has_value());
    EXPECT_EQ((*all)->size(), 2u);
  }
}

}  // namespace
}  // namespace kiv::platform::capture

namespace kiv::platform::capture {
namespace {

// The ext list tells neither process nor place; the accessibility bus's
// window of the same title (or application) lends them, only when that
// window cannot be another toplevel's.
TEST(ExtToplevelJoin, ProcessAndPlaceFromTheOnlyMatchingAccessibilityWindow) {
  auto a11y = [](std::string title, std::string app, std::uint32_t pid) {
    session::SessionWindow w;
    w.title = std::move(title);
    w.app_name = std::move(app);
    w.pid = pid;
    w.window_id = pid;
    w.x = static_cast<std::int32_t>(pid);
    w.width = 100;
    w.is_on_screen = true;
    return w;
  };
  auto top = [](std::uint64_t id, std::string title, std::string app) {
    return ExtToplevel{kExtToplevelIdBase + id, "id" + std::to_string(id), std::move(title), std::move(app)};
  };
  struct Case {
    const char* name;
    std::vector<ExtToplevel> toplevels;
    std::vector<session::SessionWindow> windows;
    bool strict;
    std::vector<std::optional<std::uint32_t>> pids;  // of the toplevels, in order
    std::size_t leftovers;
  } cases[] = {
      {"unique title", {top(1, "Mail", "mail"), top(2, "Notes", "notes")},
       {a11y("Notes", "notes", 20), a11y("Mail", "mail", 10)}, true, {10, 20}, 0},
      {"title shared by two accessibility windows: the application decides",
       {top(1, "Untitled", "edit")}, {a11y("Untitled", "edit", 10), a11y("Untitled", "draw", 11)}, true, {10}, 1},
      {"title and application both ambiguous", {top(1, "Untitled", "edit")},
       {a11y("Untitled", "edit", 10), a11y("Untitled", "edit", 11)}, true, {std::nullopt}, 2},
      {"two toplevels of one title and application", {top(1, "Term", "term"), top(2, "Term", "term")},
       {a11y("Term", "term", 10)}, true, {std::nullopt, std::nullopt}, 1},
      {"loose matching takes the first unused title", {top(1, "Term", "term"), top(2, "Term", "term")},
       {a11y("Term", "term", 10), a11y("Term", "term", 11)}, false, {10, 11}, 0},
      {"no title: the only window of the application", {top(1, "", "calc")}, {a11y("Calculator", "calc", 30)}, true,
       {30}, 0},
  };
  for (const auto& c : cases) {
    auto out = join_ext_toplevels_with_accessibility(c.toplevels, c.windows, c.strict);
    ASSERT_EQ(out.size(), c.toplevels.size() + c.leftovers) << c.name;
    for (std::size_t i = 0; i < c.toplevels.size(); ++i) {
      EXPECT_EQ(out[i].window_id, c.toplevels[i].window_id) << c.name;
      EXPECT_EQ(out[i].pid, c.pids[i]) << c.name << " #" << i;
      if (c.pids[i]) EXPECT_EQ(out[i].x, static_cast<std::int32_t>(*c.pids[i])) << c.name;
      else EXPECT_EQ(out[i].width, 0) << c.name;
    }
  }
  // A toplevel without a title takes the accessibility window's.
  auto untitled = join_ext_toplevels_with_accessibility({top(1, "", "calc")}, {a11y("Calculator", "calc", 30)}, true);
  EXPECT_EQ(untitled[0].title, "Calculator");
}

}  // namespace
}  // namespace kiv::platform::capture
