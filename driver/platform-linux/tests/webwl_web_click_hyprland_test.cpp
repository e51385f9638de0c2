// An element of a web page pressed by its token on native Hyprland (which
// cannot run here: stand-ins serve its IPC and its input plug-in's lanes
// from this process). The page is a real WebKitGTK page under a toolbar, on
// the test desktop's X server, read over AT-SPI: its web process reads the
// button's frame against the page, so the point the plug-in is given in the
// window's own pixels holds the page's offset below the toolbar.
#include <gtest/gtest.h>
#include <fcntl.h>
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

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "lane_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr std::uint64_t kWindow = 0xabc;

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Ready</title></head>
<body style="margin:0">
<div style="height:260px"></div>
<button style="margin-left:180px;width:170px;height:48px">Press web</button>
</body></html>)";

constexpr const char* kWindowScript = R"(import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="Hypr page")
window.set_default_size(700, 500)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
toolbar = Gtk.Button(label="Toolbar")
toolbar.set_size_request(-1, 60)
view = WebKit2.WebView()
box.pack_start(toolbar, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)
view.load_uri("file://" + sys.argv[1])
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
)";

// The page's window on the X server, stopped with its process group; its
// folder is removed.
class X11Page {
 public:
  ~X11Page() {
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
  bool start() {
    char tmpl[] = "/tmp/kiv-web-hypr-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    root_ = tmpl;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ + "/home");
    std::ofstream(root_ + "/page.html") << kPage;
    std::ofstream(root_ + "/page.py") << kWindowScript;
    std::vector<std::string> args = {"/usr/bin/python3", root_ + "/page.py", root_ + "/page.html"};
    // The web process's sandbox cannot start inside this test's container.
    std::vector<std::string> env = {"GDK_BACKEND=x11", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                    "GSETTINGS_BACKEND=memory", "HOME=" + root_ + "/home", "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8"};
    for (const auto& [k, v] : shared_desktop().environment(kiv::testing::Session::x11))
      if (k == "DISPLAY" || k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS" || k == "XDG_RUNTIME_DIR")
        env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::setsid();
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    pid_ = pid;
    return true;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string root_;
};

std::string client(std::uint64_t address, std::int64_t pid, std::int32_t width, std::int32_t height) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"Hypr page\",\"class\":\"c\",\"at\":[100,200],\"size\":[" + std::to_string(width) + "," +
         std::to_string(height) + "],\"xwayland\":false}";
}

// The frame of an element in its window's pixels.
std::optional<atspi::Extents> window_extents(const atspi::AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), ref);
  if (!proxy.ok()) return std::nullopt;
  auto proxies = atspi::bounded_get_proxies(proxy.value());
  if (!proxies.ok()) return std::nullopt;
  auto component = atspi::bounded_component_proxy(proxies.value());
  if (!component.ok()) return std::nullopt;
  auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
  if (!e.ok()) return std::nullopt;
  return e.value();
}

TEST(WebElementClickHyprland, ThePluginPressesThePagesButtonBelowTheToolbar) {
  ASSERT_TRUE(x11_fixture_desktop());
  X11Page page;
  ASSERT_TRUE(page.start()) << "the page did not start";
  const auto pid = static_cast<std::uint32_t>(page.pid());
  std::optional<FoundElement> button, toolbar, frame, content;
  for (int i = 0; i < 300 && !button; ++i) {
    if (auto app = application_of(pid)) {
      button = find_element(app->app.ref, "push button", std::string("Press web"));
      toolbar = find_element(app->app.ref, "push button", std::string("Toolbar"));
      frame = find_element(app->app.ref, "frame");
    }
    if (!button) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(button && toolbar && frame) << "the page's button is not on the accessibility bus";
  // The window's content (the box inside the frame; the frame's own reading
  // on this X server is taller) as Hyprland would list its size, and the
  // toolbar's height.
  content = find_element(frame->ref, "filler");
  ASSERT_TRUE(content);
  auto window = window_extents(content->ref);
  auto bar = window_extents(toolbar->ref);
  ASSERT_TRUE(window && bar);
  ASSERT_GE(bar->height, 60);

  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "websig"}});
  const std::string clients = "[" + client(kWindow, pid, window->width, window->height) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/websig/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/websig", false);
  lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("CLICK", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().hyprland());

  auto registry = core::process_session_registry();
  const Json who{{"session", "web-hypr"}, {"_transport_session_id", "conn:web-hypr"}};
  auto started = core::start_session_call(*registry, Json{{"session", "web-hypr"},
                                                          {"_public_session_label", "web-hypr"},
                                                          {"_transport_session_id", "conn:web-hypr"}});
  ASSERT_FALSE(started.error()) << result_text(started);

  // The token an agent would read: the button, inside the web document.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("web-hypr");
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{button->ref.bus_name, button->ref.path};
  cached.role = "push button";
  cached.name = "Press web";
  cached.in_web_document = true;
  auto table = std::make_shared<core::ElementTable>();
  (*table)[3] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), kWindow, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);

  // A double press goes to the pointer: the plug-in is given the button's
  // centre in the window's pixels, below the toolbar.
  auto click = tools::make_click_tool(context);
  Json args = who;
  args["pid"] = pid;
  args["element_token"] = core::element_token_text(stored->key, 3);
  args["delivery_mode"] = "foreground";
  args["count"] = 2;
  auto r = call_tool(*click, args);
  EXPECT_FALSE(r.error()) << result_text(r);
  std::string line;
  for (const auto& request : lanes.requests())
    if (request.rfind("CLICK ", 0) == 0) line = request;
  ASSERT_FALSE(line.empty()) << ::testing::PrintToString(lanes.requests());
  // CLICK <lane's prefix> x y button count
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 5u) << line;
  EXPECT_EQ(std::atof(words[words.size() - 4].c_str()), 180 + 170 / 2) << line;
  EXPECT_EQ(std::atof(words[words.size() - 3].c_str()), bar->height + 260 + 48 / 2) << line;
  EXPECT_EQ(words.back(), "2") << line;
  core::end_session_call(*registry, who);
  lanes.hang_up_all();
}

}  // namespace
}  // namespace kiv::platform::test
