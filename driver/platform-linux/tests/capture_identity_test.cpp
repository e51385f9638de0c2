// A point bound to an earlier screenshot is admitted only for the same window
// of the same process: on the X11 test desktop, a window of another process
// than the named pid (here one of this test), or a window id no X11 window
// can have, is refused as a changed identity before the capture id is even
// read, so a malformed id and an unknown one get the same refusal there.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "pointer/capture_admission.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(CaptureIdentity, AnotherProcesssWindowIsRefusedBeforeTheCaptureIdIsRead) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const xcb_window_t mine = xcb_generate_id(conn->get());
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, mine, conn->root(), 100, 100, 300, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(conn->get(), mine);
  ASSERT_TRUE(conn->sync());
  std::this_thread::sleep_for(300ms);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("capture-identity");
  auto registry = core::CaptureRegistry::create({});
  ASSERT_TRUE(registry);
  context->captures = *registry;
  auto click = tools::make_click_tool(context);
  const std::uint64_t beyond_x11 = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::uint64_t window;
    const char* capture_id;
  } cases[] = {
      {"malformed id", mine, "capture_zz"},
      {"unknown id", mine, "capture_00000000000000000000000000000000_0000000000000000"},
      {"window id beyond X11", beyond_x11, "capture_zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(*click, Json{{"pid", fixture},
                                    {"window_id", c.window},
                                    {"x", 5},
                                    {"y", 5},
                                    {"capture_id", c.capture_id},
                                    {"_session_id", "capture-identity"}});
    EXPECT_TRUE(r.error());
    EXPECT_EQ(result_text(r), "capture-bound click refused: native window identity changed after capture");
    EXPECT_EQ(structured(r).dump(), R"({"code":"capture_action_refused","effect":"refused"})");
  }
  EXPECT_FALSE(pointer::x11_window_owned_by(beyond_x11 + shared_desktop().fixture_xid(), fixture));
  EXPECT_TRUE(pointer::x11_window_owned_by(shared_desktop().fixture_xid(), fixture));
  xcb_destroy_window(conn->get(), mine);
  (void)conn->sync();
}

}  // namespace
}  // namespace kiv::platform::test
