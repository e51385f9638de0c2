// Parallel drags through the driver's own compositor name each window by
// what the session's real window listing said of it: its process when the
// listing could prove one; else the one process whose windows carry the
// title the listing registered for it; else its registered application id.
// The compositor cannot run here: a stand-in serves its display and inject
// sockets, and the windows are the X11 test desktop's (as Xwayland's would
// be), two of them with a process id the X server contradicts, so that the
// listing cannot name their process.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/testing/line_child.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_identity.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

// Three GTK windows of one process: two share a title, one stands alone
// with an application class of its own. The second twin and the loner get
// a _NET_WM_PID the X server contradicts.
constexpr const char* kWindows = R"PY(
import subprocess, sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GLib, Gtk, GdkX11
windows = []
for title, cls in (("Dragwl twin", "dragwl-twin"), ("Dragwl twin", "dragwl-twin"), ("Dragwl loner", "dragwl-loner")):
    w = Gtk.Window(title=title)
    w.set_wmclass(cls, cls)
    w.set_default_size(200, 120)
    w.show_all()
    windows.append(w)
while Gtk.events_pending():
    Gtk.main_iteration()
xids = [w.get_window().get_xid() for w in windows]
for xid in xids[1:]:
    subprocess.run(["xprop", "-id", str(xid), "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", "1"],
                   stdin=subprocess.DEVNULL, check=True)
print("ready", *xids, flush=True)
Gtk.main()
)PY";

class InjectStandIn {
 public:
  explicit InjectStandIn(const WaylandSessionScope& scope)
      : server_(scope.dir() + "/inject.sock",
                [](const std::string& line) -> std::string {
                  return line == "kiv-inject v1" ? "kiv-inject v1\n" : "ok\n";
                },
                true) {}
  const std::string& path() const { return server_.path(); }
  std::size_t mark() { return server_.requests().size(); }
  std::vector<std::string> sent_since(std::size_t mark) {
    auto all = server_.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(mark), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    return sent;
  }

 private:
  SocketServer server_;
};

Json two_drags(std::uint64_t a, std::uint64_t b) {
  return Json{{"drags", Json::array({Json{{"window_id", a}, {"from_x", 0}, {"from_y", 0}, {"to_x", 4}, {"to_y", 0},
                                          {"steps", 1}},
                                     Json{{"window_id", b}, {"from_x", 0}, {"from_y", 0}, {"to_x", 0}, {"to_y", 4},
                                          {"steps", 1}}})}};
}

TEST(DragwlParallelIdentity, SelectorsComeFromTheSessionsOwnWindowListing) {
  ASSERT_TRUE(x11_fixture_desktop());
  kiv::testing::LineChild gtk({"/usr/bin/env", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1",
                               "/usr/bin/python3", "-W", "ignore", "-c", kWindows});
  std::istringstream ready(gtk.first_line(std::chrono::seconds(20)));
  std::string word;
  std::uint64_t twin = 0, unowned_twin = 0, loner = 0;
  ready >> word >> twin >> unowned_twin >> loner;
  ASSERT_EQ(word, "ready");
  const auto owner = static_cast<std::uint32_t>(gtk.pid());

  // The window manager lists all three; the X server vouches only for the
  // first twin's process.
  std::string loner_app;
  ASSERT_TRUE(eventually([&] {
    int seen = 0;
    for (const auto& w : tools::list_session_windows(std::nullopt)) {
      if (w.window_id == twin && w.pid == owner) ++seen;
      if (w.window_id == unowned_twin && !w.pid) ++seen;
      if (w.window_id == loner && !w.pid) {
        ++seen;
        loner_app = w.app_name;
      }
    }
    return seen == 3;
  }));
  ASSERT_FALSE(loner_app.empty());

  WaylandSessionScope scope;
  InjectStandIn inject(scope);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  // list_windows registers what it listed, title and application id.
  auto list = tools::make_list_windows_tool(nullptr);
  auto listed = call_tool(*list, Json::object());
  ASSERT_FALSE(listed.error()) << result_text(listed);
  auto identity = session::wayland_identity_lookup(loner);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->title, "Dragwl loner");
  EXPECT_EQ(identity->app_id, loner_app);
  identity = session::wayland_identity_lookup(unowned_twin);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->title, "Dragwl twin");

  // The twin without a proven process goes to the one process whose listed
  // windows carry its title; the loner by its application id.
  auto tool = drag::make_parallel_mouse_drag_tool(nullptr);
  const std::string pid = "pid:" + std::to_string(owner);
  auto mark = inject.mark();
  auto r = call_tool(*tool, two_drags(unowned_twin, loner));
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Ran 2 concurrent drags (multi-cursor via kiv-compositor).");
  EXPECT_EQ(inject.sent_since(mark),
            (std::vector<std::string>{"m " + pid + " 0 0.0 0.0", "b " + pid + " 0 272 1",
                                      "m " + loner_app + " 1 0.0 0.0", "b " + loner_app + " 1 272 1",
                                      "m " + pid + " 0 4.0 0.0", "m " + loner_app + " 1 0.0 4.0",
                                      "b " + pid + " 0 272 0", "b " + loner_app + " 1 272 0"}));

  // A window no listing ever showed has no selector: refused, nothing sent.
  const std::uint64_t never_listed = 0x6ffffe20;
  mark = inject.mark();
  r = call_tool(*tool, two_drags(twin, never_listed));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "no known kiv-compositor app_id for window " + std::to_string(never_listed) +
                                "; call list_windows first so its Wayland identity is registered");
  EXPECT_TRUE(inject.sent_since(mark).empty());
}

}  // namespace
}  // namespace kiv::platform::test
