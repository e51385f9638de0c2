// Element-token clicks on a web page's element on native Wayland, on real
// headless sway: Chromium (its Wayland platform; the browser process serves
// the page's tree, frames relative to the window) and a WebKitGTK page under
// a toolbar (a separate web process serves the page, frames relative to its
// document). A local page's button is clicked by its element token and the
// page answers by changing its title, read back from sway's window list. The
// element's point comes from its own frame, the document's offset where
// another process renders the page, and the origin sway proves for the
// window. A button far below the visible part of the page lies outside the
// window: its click is refused and the page does not change. (WebKitGTK's
// page is read at all only because its web view's child is read by index and
// the web process's numbered roles are named.)
//
// The driver proves compositor peers by user, so the tool calls run in a
// child of this test binary as sway's user. The accessibility bus admits
// only its own user: the child connects to it first, then gives up root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/connection.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/web_element_placement.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page: a button that counts its presses in the title, and one far below
// the fold.
constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Ready</title></head>
<body style="margin:0">
<div style="height:260px"></div>
<button id="near" style="margin-left:180px;width:170px;height:48px"
  onclick="window.n=(window.n||0)+1;document.title='Pressed '+window.n">Press web</button>
<div style="height:4000px"></div>
<button id="far" style="width:170px;height:48px" onclick="document.title='Far pressed'">Far web</button>
</body></html>)";

// The title sway shows for the browser's window.
std::string window_title(pid_t pid) {
  auto w = test::sway_window_of(pid);
  return w ? w->name : std::string();
}

// The title once it begins with `want`, or the last one read after 3 s.
std::string title_soon(pid_t pid, const std::string& want) {
  std::string now;
  for (int i = 0; i < 60; ++i) {
    now = window_title(pid);
    if (now.rfind(want, 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return now;
}

// ---- the child half ---------------------------------------------------------

void give_up_root(uid_t uid) {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
}

TEST(WebElementClickSwayChild, Steps) {
  const char* steps = std::getenv("KIV_WEB_CLICK_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WebElementClickSway as sway's user";
  std::istringstream in(steps);
  pid_t browser = 0;
  uid_t uid = 0;
  in >> browser >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  give_up_root(uid);
  if (HasFatalFailure()) return;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  // A cold browser takes a while to show its first window.
  auto window = test::sway_window_of(browser);
  for (int i = 0; i < 2 && !window; ++i) window = test::sway_window_of(browser);
  ASSERT_TRUE(window) << "the browser's window is not in sway's tree";
  const auto con = static_cast<std::uint64_t>(window->id);
  const auto pid = static_cast<std::uint32_t>(browser);

  // The page's tree shows once the renderer has published it (a loaded
  // machine takes its time to start a browser).
  std::optional<test::FoundElement> near;
  for (int i = 0; i < 300 && !near; ++i) {
    if (auto app = test::application_of(pid)) near = test::find_element(app->app.ref, "push button", "Press web");
    if (!near) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(near) << "the page's button is not on the accessibility bus";

  // The element tokens an agent reads from the window's snapshot.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("web-click-sway");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = con;
  auto read = read_window_elements(request, *context->snapshots, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
  std::map<std::string, std::string> tokens;
  for (const auto& e : read.elements) tokens.emplace(e.role + "/" + e.name.value_or(""), e.token);
  ASSERT_TRUE(tokens.count("push button/Press web")) << "the snapshot lacks the page's button";
  ASSERT_TRUE(tokens.count("push button/Far web")) << "the snapshot lacks the far button";
  auto snap = context->snapshots->find_current_snapshot(static_cast<std::int32_t>(pid), con, std::nullopt);
  ASSERT_TRUE(snap && snap->elements);
  bool web_row = false;
  for (const auto& [row, e] : *snap->elements)
    if (e.role == "push button" && e.name == "Press web") web_row = e.in_web_document;
  EXPECT_TRUE(web_row) << "the page's button is not marked as web content";

  // Its placement lies inside the window, in the page below the browser's
  // toolbar (both browsers' toolbars are taller than 40 pixels).
  auto placed = pointer::element_placement({near->ref.bus_name, near->ref.path}, con, pid, true);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->screen.width, 170u);
  EXPECT_EQ(placed->screen.height, 48u);
  EXPECT_GT(placed->window_center.first, 180.0);
  EXPECT_GT(placed->window_center.second, 260.0 + 40 + 24);
  EXPECT_LT(placed->window_center.second, window->height);
  // The compositor proves an origin only for the window's owner.
  EXPECT_FALSE(pointer::element_placement({near->ref.bus_name, near->ref.path}, con, pid + 100000, true));

  auto click = tools::make_click_tool(context);
  auto double_click = tools::make_double_click_tool(context);
  ASSERT_EQ(window_title(browser).rfind("Ready", 0), 0u) << window_title(browser);
  auto r = test::call_tool(
      *click, Json{{"pid", pid}, {"element_token", tokens["push button/Press web"]}, {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::result_text(r).rfind("Clicked element [", 0), 0u) << test::result_text(r);
  EXPECT_EQ(test::structured(r).value("path", ""), "wayland_activate") << test::structured(r).dump();
  EXPECT_EQ(title_soon(browser, "Pressed 1").rfind("Pressed 1", 0), 0u) << window_title(browser);

  auto twice = test::call_tool(*double_click, Json{{"pid", pid},
                                                   {"element_token", tokens["push button/Press web"]},
                                                   {"delivery_mode", "foreground"}});
  ASSERT_FALSE(twice.error()) << test::result_text(twice);
  EXPECT_EQ(title_soon(browser, "Pressed 3").rfind("Pressed 3", 0), 0u) << window_title(browser);

  // Below the fold: the point lies outside the window, nothing is sent.
  auto far = test::call_tool(
      *click, Json{{"pid", pid}, {"element_token", tokens["push button/Far web"]}, {"delivery_mode", "foreground"}});
  EXPECT_TRUE(far.error()) << test::result_text(far);
  EXPECT_EQ(test::structured(far).value("code", ""), "element_bounds_unavailable") << test::structured(far).dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window_title(browser).rfind("Pressed 3", 0), 0u) << window_title(browser);
}

// ---- the parent half ----------------------------------------------------------

// A WebKitGTK window: a toolbar button above a web view showing the page;
// the window's title follows the page's.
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
// folder is removed.
class WaylandBrowser {
 public:
  ~WaylandBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // The engine's helper processes leave with the group; the folder goes
      // once none of them can write into it any more.
      for (int i = 0; i < 100 && ::kill(-pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool start(const kiv::testing::Desktop& desk, Engine engine) {
    char tmpl[] = "/tmp/kiv-web-click-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    root_ = tmpl;
    // The web engine reads the page from here.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ + "/home");
    std::ofstream(root_ + "/page.html") << kPage;
    std::ofstream(root_ + "/page.py") << kWebKitWindow;
    std::vector<std::string> chromium = {kiv::testing::kChromiumBinary,
                                         "--ozone-platform=wayland",
                                         "--no-sandbox",
                                         "--test-type",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-crash-reporter",
                                         "--disable-breakpad",
                                         "--password-store=basic",
                                         "--use-mock-keychain",
                                         "--force-renderer-accessibility",
                                         "--user-data-dir=" + root_ + "/profile",
                                         "file://" + root_ + "/page.html"};
    std::vector<std::string> webkit = {"/usr/bin/python3", root_ + "/page.py", root_ + "/page.html"};
    std::vector<std::string> args = engine == Engine::chromium ? chromium : webkit;
    // The web process's sandbox cannot start inside this test's container.
    std::vector<std::string> env = {"GDK_BACKEND=wayland", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "GSETTINGS_BACKEND=memory",
                                    "HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                    "XDG_SESSION_TYPE=wayland", "XDG_CONFIG_HOME=" + root_ + "/home/.config",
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
      // The test process's blocked and ignored signals would outlive exec:
      // the browser starts with the defaults.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::setsid();
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::close_range(3, ~0U, 0);  // nothing of the test process's own
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    ::close(log_fd);
    pid_ = pid;
    return true;
  }
  pid_t pid() const { return pid_; }
  // What the browser wrote, for a failure's message.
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

void run_page_clicks(Engine engine) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway | kiv::testing::Component::atspi));
  desk.export_environment(kiv::testing::Session::wayland);
  WaylandBrowser browser;
  ASSERT_TRUE(browser.start(desk, engine)) << "the browser did not start";
  std::ostringstream steps;
  steps << browser.pid() << ' ' << desk.sway_uid();
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_WEB_CLICK_STEPS=" + steps.str()};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = test::run_self_in_sway_session("WebElementClickSwayChild.Steps", std::move(env), false);
  EXPECT_EQ(status, 0) << output << "\nthe browser's log:\n" << browser.log();
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(WebElementClickSway, AChromiumPageButtonIsClickedByItsTokenAndAPointOutsideTheWindowIsRefused) {
  run_page_clicks(Engine::chromium);
}

TEST(WebElementClickSway, AWebKitPageUnderAToolbarIsPlacedByItsDocumentAndItsButtonClicked) {
  run_page_clicks(Engine::webkit);
}

}  // namespace
}  // namespace kiv::platform
