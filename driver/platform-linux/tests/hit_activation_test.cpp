// The at-point route on the test desktop: the application's own answer for
// the element under a window point, fired, selected or left to the pointer.
#include <chrono>
#include <thread>

#include "atspi/native/hit_activation.hpp"
#include "desktop_support.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// The centre of an element, relative to its window.
std::optional<std::pair<std::int32_t, std::int32_t>> window_centre(const AtspiObjectRef& ref, std::uint64_t window) {
  std::optional<atspi::Extents> e;
  for (int i = 0; i < 50; ++i) {
    e = screen_extents(ref);
    if (e && e->width > 2 && e->height > 2 && !(e->x == 0 && e->y == 0)) break;
    std::this_thread::sleep_for(50ms);
  }
  auto origin = x11::x11_window_position(window);
  if (!e || !origin) return std::nullopt;
  return std::make_pair(e->x + e->width / 2 - origin->x, e->y + e->height / 2 - origin->y);
}

class AtPointRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    app_ = application_of(pid_);
    ASSERT_TRUE(app_);
  }
  std::uint32_t pid_ = 0;
  std::optional<atspi::FoundApplication> app_;
};

TEST_F(AtPointRoute, FiresTheButtonAndLeavesInputsToThePointer) {
  const auto xid = shared_desktop().fixture_xid();
  auto button = find_element(app_->app.ref, "push button", std::string("Press me"));
  auto entry = find_element(app_->app.ref, "text");
  ASSERT_TRUE(button && entry);
  auto at = window_centre(button->ref, xid);
  ASSERT_TRUE(at);
  auto fired = atspi::at_point_activation(pid_, xid, at->first, at->second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(fired)) << fired.index();
  const auto& record = std::get<atspi::HitActivation>(fired);
  EXPECT_EQ(record.role, "push button");
  EXPECT_EQ(record.name, "Press me");
  EXPECT_EQ(record.path, button->ref.path);
  EXPECT_FALSE(record.selected);
  // Read the effect back: the status label counts the click.
  bool clicked = false;
  for (int i = 0; i < 40 && !clicked; ++i) {
    for (const char* n : {"Clicked 1", "Clicked 2", "Clicked 3", "Clicked 4", "Clicked 5", "Clicked 6"}) {
      if (find_element(app_->app.ref, "label", std::string(n))) clicked = true;
    }
    if (!clicked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(clicked);

  auto field = window_centre(entry->ref, xid);
  ASSERT_TRUE(field);
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(
      atspi::at_point_activation(pid_, xid, field->first, field->second, true)));
  // A window the process does not show: no frame is proven, nothing is fired.
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(
      atspi::at_point_activation(0x7ffffff0, xid, at->first, at->second, false)));
}

TEST_F(AtPointRoute, SelectsTheListItemUnderThePoint) {
  const auto xid = open_fixture_window("values", "Point Values");
  ASSERT_NE(xid, 0u);
  struct Close {
    ~Close() { kiv::testing::shared_desktop().fixture_command("close Point Values"); }
  } close;
  auto app = application_of(pid_);
  ASSERT_TRUE(app);
  auto green = find_element(app->app.ref, "list item", std::string("Green"));
  ASSERT_TRUE(green);
  auto at = window_centre(green->ref, xid);
  ASSERT_TRUE(at);
  auto picked = atspi::at_point_activation(pid_, xid, at->first, at->second, false);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(picked)) << picked.index();
  const auto& record = std::get<atspi::HitActivation>(picked);
  EXPECT_EQ(record.action, "select_child");
  EXPECT_EQ(record.name, "Green");
  EXPECT_EQ(record.selected, std::optional<std::string>("Green"));
  EXPECT_TRUE(record.verified);
  EXPECT_EQ(record.path, green->ref.path);
}

}  // namespace
}  // namespace kiv::platform::test
