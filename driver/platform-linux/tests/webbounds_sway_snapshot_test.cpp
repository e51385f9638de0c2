// Snapshot frames of a web page's button on real headless sway, for
// Chromium (its Wayland platform) and a WebKitGTK page under a toolbar (a
// separate web process renders the page). The page reports through its title
// where its button lies in its own viewport, and where a real press on the
// desktop landed in it: the press's screen point less that page point is the
// viewport's place on the screen. The snapshot's frame, the frame a fresh walk
// reads for the same element, and the pointer placement a click uses must all
// be the button's real place: the window's position is counted once.
//
// The driver proves compositor peers by user, so the reads run in a child of
// this test binary as sway's user. The accessibility bus admits only its own
// user: the child connects to it first, then gives up root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/connection.hpp"
#include "compositor/sway_ipc.hpp"
#include "input/wayland_pointer.hpp"
#include "desktop_support.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/point_hit.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "walk/element_screen_bounds.hpp"
#include "walk/surface_inset.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The title carries the button's viewport rectangle and the viewport's size.
constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Loading</title></head>
<body style="margin:0">
<div style="height:230px"></div>
<button id="b" style="margin-left:140px;width:160px;height:44px">Bounds web</button>
<script>
function report() {
  const r = document.getElementById('b').getBoundingClientRect();
  document.title = 'Rect ' + Math.round(r.left) + ' ' + Math.round(r.top) + ' ' + Math.round(r.width) + ' ' +
      Math.round(r.height) + ' ' + window.innerWidth + ' ' + window.innerHeight;
}
window.addEventListener('load', report);
window.addEventListener('resize', report);
document.addEventListener('mousedown', e => { document.title = 'Press ' + e.clientX + ' ' + e.clientY; });
</script>
</body></html>)";

struct PageReport {
  int left = 0, top = 0, width = 0, height = 0, inner_width = 0, inner_height = 0;
};

std::optional<PageReport> page_report(const std::string& title) {
  auto at = title.find("Rect ");
  if (at == std::string::npos) return std::nullopt;
  PageReport r;
  if (std::sscanf(title.c_str() + at, "Rect %d %d %d %d %d %d", &r.left, &r.top, &r.width, &r.height, &r.inner_width,
                  &r.inner_height) != 6)
    return std::nullopt;
  return r;
}

void give_up_root(uid_t uid) {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
}

// ---- the child half ---------------------------------------------------------

TEST(WebBoundsSwayChild, Steps) {
  const char* steps = std::getenv("KIV_WEB_BOUNDS_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WebBoundsSway as sway's user";
  std::istringstream in(steps);
  pid_t browser = 0;
  uid_t uid = 0;
  in >> browser >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  give_up_root(uid);
  if (HasFatalFailure()) return;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto window = test::sway_window_of(browser);
  for (int i = 0; i < 2 && !window; ++i) window = test::sway_window_of(browser);
  ASSERT_TRUE(window) << "the browser's window is not in sway's tree";
  const auto con = static_cast<std::uint64_t>(window->id);
  const auto pid = static_cast<std::uint32_t>(browser);

  std::optional<test::FoundElement> button;
  for (int i = 0; i < 300 && !button; ++i) {
    if (auto app = test::application_of(pid)) button = test::find_element(app->app.ref, "push button", "Bounds web");
    if (!button) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(button) << "the page's button is not on the accessibility bus";

  // The page's own word, once sway's size has settled (the page reports
  // again on every resize).
  std::optional<PageReport> page;
  for (int i = 0; i < 100 && !page; ++i) {
    window = test::sway_window_of(browser);
    ASSERT_TRUE(window);
    page = page_report(window->name);
    if (!page) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(page) << "the page did not report its button: " << window->name;
  EXPECT_EQ(page->width, 160);
  EXPECT_EQ(page->height, 44);

  WindowReadRequest request;
  request.pid = pid;
  request.window_id = con;
  core::SnapshotStore store("web-bounds-sway");
  auto read = read_window_elements(request, store, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
  const WindowElement* row = nullptr;
  for (const auto& e : read.elements)
    if (e.role == "push button" && e.name == "Bounds web") row = &e;
  ASSERT_TRUE(row) << "the snapshot lacks the page's button";
  ASSERT_TRUE(row->bounds) << "the snapshot has no frame for the page's button: " << read.bounds_note.value_or("");
  const auto& b = *row->bounds;
  EXPECT_EQ(b.width, 160u);
  EXPECT_EQ(b.height, 44u);

  // A real press below the button, in the page: where it landed on the
  // screen and in the page's viewport.
  const double press_x = 420, press_y = window->height - 120;
  std::optional<std::pair<std::int32_t, std::int32_t>> pressed_at;
  {
    session::ActionScope scope(10s);
    auto click = input::wayland_coordinate_click(pid, con, press_x, press_y, 1, 1, {}, true);
    ASSERT_TRUE(click) << click.error().message();
    ASSERT_TRUE(click->screen_point);
    pressed_at = click->screen_point;
  }
  int client_x = 0, client_y = 0;
  for (int i = 0; i < 60; ++i) {
    window = test::sway_window_of(browser);
    if (window && std::sscanf(window->name.c_str(), "Press %d %d", &client_x, &client_y) == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(window);
  ASSERT_EQ(window->name.rfind("Press ", 0), 0u) << "the page saw no press: " << window->name;
  const int want_x = pressed_at->first - client_x + page->left;
  const int want_y = pressed_at->second - client_y + page->top;
  // A pixel of rounding between the page's layout and its accessibility.
  EXPECT_NEAR(b.x, want_x, 1) << "window at (" << window->x << ", " << window->y << ") content at ("
                              << window->content_x << ", " << window->content_y << ")";
  EXPECT_NEAR(b.y, want_y, 1) << "window at (" << window->x << ", " << window->y << ") content at ("
                              << window->content_x << ", " << window->content_y << ")";

  // A fresh walk reads the same frame for the same element.
  auto walked = walk::walked_element_bounds(pid, con, row->row, walk::ExpectedElement{"push button", "Bounds web"});
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(*walked, b);

  // The point a click on the element's token aims at lies on the button.
  auto placed = pointer::element_placement({button->ref.bus_name, button->ref.path}, con, pid, true);
  ASSERT_TRUE(placed) << placed.error().message();
  const double cx = placed->screen.x + placed->screen.width / 2.0, cy = placed->screen.y + placed->screen.height / 2.0;
  EXPECT_TRUE(cx > want_x && cx < want_x + 160 && cy > want_y && cy < want_y + 44) << cx << ", " << cy;
  // Its centre is the button's own, not shifted by a self-drawn frame's shadow.
  EXPECT_NEAR(cx, want_x + 80.0, 1.0);
  EXPECT_NEAR(cy, want_y + 22.0, 1.0);
}

TEST(WebBoundsSurfaceMargin, OnlyAnEvenMarginOnEverySide) {
  struct Case {
    const char* what;
    atspi::Extents frame;
    std::optional<std::pair<std::int32_t, std::int32_t>> margin;
  };
  // sway's content of the window: 1276 x 693.
  const Case cases[] = {
      {"a 10-pixel shadow around a self-drawn frame", {0, 0, 1296, 713}, std::make_pair(10, 10)},
      {"the frame is the content", {0, 0, 1276, 693}, std::nullopt},
      {"wider than tall: no even margin", {0, 0, 1296, 703}, std::nullopt},
      {"an odd difference", {0, 0, 1277, 694}, std::nullopt},
      {"smaller than the content", {0, 0, 1270, 687}, std::nullopt},
      {"a frame not read from the corner", {5, 5, 1296, 713}, std::nullopt},
      {"more than 64 pixels a side", {0, 0, 1406, 823}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(walk::symmetric_surface_margin(c.frame, 1276, 693), c.margin) << c.what;
  EXPECT_EQ(walk::symmetric_surface_margin({0, 0, 20, 20}, 0, 0), std::nullopt);

  // The content size measured against is sway's window_rect, without the
  // borders its rect keeps (as measured on headless sway).
  auto parsed = compositor::parse_sway_tree(
      R"({"id":1,"nodes":[{"id":7,"pid":42,"name":"page","rect":{"x":0,"y":25,"width":1280,"height":695},)"
      R"("window_rect":{"x":2,"y":0,"width":1276,"height":693}}]})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(std::make_pair(parsed->front().content_width, parsed->front().content_height), std::make_pair(1276, 693));
}

// ---- the parent half ----------------------------------------------------------

constexpr const char* kWebKitWindow = R"(import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="Web page")
window.set_default_size(900, 700)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
toolbar = Gtk.Button(label="Toolbar")
toolbar.set_size_request(-1, 60)
view = WebKit2.WebView()
box.pack_start(toolbar, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)
view.connect("notify::title", lambda v, _p: window.set_title(v.get_title() or "Web page"))
view.load_uri("file://" + sys.argv[1])
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
)";

enum class Engine { chromium, webkit };

// The browser on the sway session, stopped with its process group; its
// folder is removed once none of its processes can write into it.
class SwayBrowser {
 public:
  ~SwayBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      for (int i = 0; i < 100 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool start(const kiv::testing::Desktop& desk, Engine engine) {
    char tmpl[] = "/tmp/kiv-web-bounds-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    root_ = tmpl;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ + "/home");
    std::ofstream(root_ + "/page.html") << kPage;
    std::ofstream(root_ + "/page.py") << kWebKitWindow;
    std::vector<std::string> args;
    if (engine == Engine::chromium) {
      args = {kiv::testing::kChromiumBinary, "--ozone-platform=wayland", "--no-sandbox", "--test-type",
              "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-crash-reporter", "--disable-breakpad", "--password-store=basic", "--use-mock-keychain",
              "--force-renderer-accessibility", "--user-data-dir=" + root_ + "/profile",
              "file://" + root_ + "/page.html"};
    } else {
      args = {"/usr/bin/python3", root_ + "/page.py", root_ + "/page.html"};
    }
    // The web process's sandbox cannot start inside this test's container.
    std::vector<std::string> env = {"GDK_BACKEND=wayland", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                    "GSETTINGS_BACKEND=memory", "HOME=" + root_ + "/home", "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8", "XDG_SESSION_TYPE=wayland",
                                    "XDG_CONFIG_HOME=" + root_ + "/home/.config",
                                    "XDG_CACHE_HOME=" + root_ + "/home/.cache",
                                    "WAYLAND_DISPLAY=" + desk.wayland_display(),
                                    "XDG_RUNTIME_DIR=" + desk.runtime_dir()};
    for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
      if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int log_fd = ::open((root_ + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::setsid();
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    ::close(log_fd);
    pid_ = pid;
    return true;
  }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(root_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string root_;
};

void check_page_bounds(Engine engine) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway | kiv::testing::Component::atspi));
  desk.export_environment(kiv::testing::Session::wayland);
  SwayBrowser browser;
  ASSERT_TRUE(browser.start(desk, engine)) << "the browser did not start";
  std::ostringstream steps;
  steps << browser.pid() << ' ' << desk.sway_uid();
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_WEB_BOUNDS_STEPS=" + steps.str()};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = test::run_self_in_sway_session("WebBoundsSwayChild.Steps", std::move(env), false);
  EXPECT_EQ(status, 0) << output << "\nthe browser's log:\n" << browser.log();
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(WebBoundsSway, AChromiumPageButtonsSnapshotFrameIsWhereThePageShowsIt) { check_page_bounds(Engine::chromium); }

TEST(WebBoundsSway, AWebKitPageButtonsSnapshotFrameUnderAToolbarIsWhereThePageShowsIt) {
  check_page_bounds(Engine::webkit);
}

}  // namespace
}  // namespace kiv::platform
