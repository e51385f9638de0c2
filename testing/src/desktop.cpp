#include "kiv/testing/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "service.hpp"

#ifndef KIV_TESTING_FIXTURE_DIR
#error "KIV_TESTING_FIXTURE_DIR must name the folder of the fixture applications"
#endif

namespace kiv::testing {

using detail::Clock;
using detail::Service;
using detail::ServiceSpec;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSwayUser = "kivsway";
constexpr auto kStartLimit = std::chrono::seconds(20);

struct Pipe {
  int read = -1;
  int write = -1;
  bool open(std::string* error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *error = std::string("pipe failed: ") + std::strerror(errno);
      return false;
    }
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
};

std::string program_path(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Waits until `name` has an owner on the bus, woken by NameOwnerChanged.
bool wait_name_owner(sdbus::IConnection& bus, const std::string& name, Clock::time_point deadline,
                     std::string* error) {
  bool owned = false;
  try {
    auto slot = bus.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
            name + "'",
        [&owned](sdbus::Message& msg) {
          std::string n, old_owner, new_owner;
          msg >> n >> old_owner >> new_owner;
          if (!new_owner.empty()) owned = true;
        });
    auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto call = daemon->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    call << name;
    auto reply = daemon->callMethod(call, 5'000'000);
    bool has = false;
    reply >> has;
    if (has) return true;
    while (!owned) {
      while (bus.processPendingRequest()) {
        if (owned) return true;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        *error = "timed out waiting for " + name + " on the session bus";
        return false;
      }
      auto pd = bus.getEventLoopPollData();
      pollfd p{pd.fd, pd.events, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      int t = pd.getPollTimeout();
      int wait = static_cast<int>(ms);
      if (t >= 0) wait = std::min(wait, t);
      ::poll(&p, 1, wait);
    }
    return true;
  } catch (const sdbus::Error& e) {
    *error = "D-Bus error while waiting for " + name + ": " + e.getMessage();
    return false;
  }
}

using ChildList = std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>;

ChildList get_children(sdbus::IConnection& bus, const std::string& dest, const std::string& path,
                       std::uint64_t timeout_us) {
  auto proxy = sdbus::createProxy(bus, dest, path);
  auto call = proxy->createMethodCall("org.a11y.atspi.Accessible", "GetChildren");
  auto reply = proxy->callMethod(call, timeout_us);
  ChildList children;
  reply >> children;
  return children;
}

std::optional<std::uint32_t> pid_of_name(sdbus::IConnection& bus, const std::string& name) {
  try {
    auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto call = daemon->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
    call << name;
    auto reply = daemon->callMethod(call, 2'000'000);
    std::uint32_t pid = 0;
    reply >> pid;
    return pid;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// The X11 window manager is ready once _NET_SUPPORTING_WM_CHECK on the root
// window names a window; property changes on the root wake the wait.
bool wait_window_manager(const std::string& display, Clock::time_point deadline, std::string* error) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    *error = "cannot connect to X display " + display;
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
  xcb_window_t root = it.data->root;
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  const char* atom_name = "_NET_SUPPORTING_WM_CHECK";
  auto atom_reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(atom_name)), atom_name), nullptr);
  xcb_atom_t atom = atom_reply ? atom_reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(atom_reply);
  auto check = [&] {
    auto r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    bool ok = r && xcb_get_property_value_length(r) >= 4 &&
              *static_cast<uint32_t*>(xcb_get_property_value(r)) != 0;
    std::free(r);
    return ok;
  };
  bool ready = check();
  while (!ready) {
    xcb_flush(c);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      std::free(ev);
      ready = ready || check();
    }
    if (ready) break;
    auto now = Clock::now();
    if (now >= deadline || xcb_connection_has_error(c)) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    ready = check();
  }
  xcb_disconnect(c);
  if (!ready) *error = "the window manager did not set _NET_SUPPORTING_WM_CHECK in time";
  return ready;
}

// One i3-ipc GET_VERSION exchange: sway answers only once its loop runs.
bool sway_ipc_answers(const std::string& socket_path, Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char msg[14] = {'i', '3', '-', 'i', 'p', 'c', 0, 0, 0, 0, 7, 0, 0, 0};  // length 0, type 7
    if (::write(fd, msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) {
      std::string buffer;
      char chunk[256];
      while (buffer.size() < 14) {
        auto now = Clock::now();
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1)) <= 0) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      ok = buffer.size() >= 14 && buffer.compare(0, 6, "i3-ipc") == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::pair<uid_t, gid_t>> sway_account(std::string* error) {
  if (::geteuid() != 0) return std::make_pair(::geteuid(), ::getegid());
  auto lookup = []() -> std::optional<std::pair<uid_t, gid_t>> {
    if (passwd* pw = ::getpwnam(kSwayUser)) return std::make_pair(pw->pw_uid, pw->pw_gid);
    return std::nullopt;
  };
  if (auto found = lookup()) return found;
  // sway refuses to run as root: it gets a system user of its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execl("/usr/sbin/useradd", "useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
            kSwayUser, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (auto found = lookup()) return found;
  *error = std::string("cannot create the system user ") + kSwayUser + " for sway (useradd status " +
           std::to_string(status) + ")";
  return std::nullopt;
}

ServiceSpec make_spec(std::string name, std::vector<std::string> argv, std::vector<std::string> env,
                      std::string log) {
  ServiceSpec spec;
  spec.name = std::move(name);
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.log_path = std::move(log);
  return spec;
}

}  // namespace

struct FixtureProcess {
  Service service;
  int command_fd = -1;
  int status_fd = -1;
  std::string buffer;
  std::uint32_t xid = 0;
  ~FixtureProcess() {
    if (command_fd >= 0) ::close(command_fd);
    if (status_fd >= 0) ::close(status_fd);
  }
};

struct Desktop::State {
  std::mutex mutex;
  std::string root, runtime, home, logs, sway_dir;
  unsigned started = 0;
  std::map<unsigned, std::string> failures;  // component bit -> failure text
  std::vector<Service*> order;               // start order, for stopping

  Service xvfb, openbox, dbus, atspi, sway;
  FixtureProcess fixture, sway_fixture;
  std::string display, bus_address, atspi_address;
  std::string wayland_socket, wayland_name, swaysock;
  uid_t sway_uid = 0;

  std::string log_path(const std::string& name) const { return logs + "/" + name + ".log"; }

  std::vector<std::string> base_env(const std::string& runtime_dir, const std::string& home_dir) const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home_dir,
            "XDG_RUNTIME_DIR=" + runtime_dir, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  }

  std::string failure(const std::string& component, const Service* svc, const std::string& reason) {
    std::string text = component + " failed to start: " + reason;
    if (svc != nullptr) {
      text += "\n--- " + svc->log_path() + " ---\n" + detail::tail_file(svc->log_path());
    }
    return text;
  }

  bool make_dirs(std::string* error) {
    if (!root.empty()) return true;
    char tmpl[] = "/tmp/kiv-desktop-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *error = std::string("mkdtemp failed: ") + std::strerror(errno);
      return false;
    }
    root = tmpl;
    // Traversable by the sway user, whose runtime folder lies inside.
    ::chmod(root.c_str(), 0711);
    runtime = root + "/runtime";
    home = root + "/home";
    logs = root + "/logs";
    for (const auto& d : {runtime, home, logs}) ::mkdir(d.c_str(), 0700);
    return true;
  }

  bool start_xvfb(std::string* error) {
    Pipe ready;
    if (!ready.open(error)) return false;
    ServiceSpec spec = make_spec("xvfb",
                     {program_path("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                      "-noreset", "+extension", "RANDR"},
                     base_env(runtime, home),
                     log_path("xvfb"));
    spec.extra_fds = {{3, ready.write}};
    if (!xvfb.start(spec, error)) return false;
    order.push_back(&xvfb);
    ready.close_write();
    std::string buffer;
    auto line = detail::read_line(ready.read, buffer, Clock::now() + kStartLimit);
    if (!line || line->empty()) {
      *error = failure("xvfb", &xvfb, "no display number on -displayfd (" + xvfb.exit_description() + ")");
      return false;
    }
    display = ":" + *line;
    return true;
  }

  // The system's window manager configuration without its desktop menus: a
  // test's stray click on the bare desktop would otherwise open a menu that
  // grabs the keyboard and clears the active window for the tests after it.
  std::string openbox_config() {
    std::ifstream in("/etc/xdg/openbox/rc.xml");
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = text.find("<context name=\"Root\">");
    if (start == std::string::npos) return {};
    auto end = text.find("</context>", start);
    if (end == std::string::npos) return {};
    text.erase(start, end + std::strlen("</context>") - start);
    std::string path = root + "/openbox-rc.xml";
    std::ofstream out(path);
    out << text;
    return out ? path : std::string();
  }

  bool start_openbox(std::string* error) {
    auto env = base_env(runtime, home);
    env.push_back("DISPLAY=" + display);
    std::vector<std::string> argv = {program_path("openbox"), "--sm-disable"};
    if (auto config = openbox_config(); !config.empty()) {
      argv.push_back("--config-file");
      argv.push_back(config);
    }
    ServiceSpec spec = make_spec("openbox", argv, env, log_path("openbox"));
    if (!openbox.start(spec, error)) return false;
    order.push_back(&openbox);
    std::string why;
    if (!wait_window_manager(display, Clock::now() + kStartLimit, &why)) {
      *error = failure("openbox", &openbox, why + " (" + openbox.exit_description() + ")");
      return false;
    }
    return true;
  }

  bool start_dbus(std::string* error) {
    Pipe ready;
    if (!ready.open(error)) return false;
    ServiceSpec spec = make_spec("dbus",
                     {program_path("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + runtime + "/bus", "--print-address=3"},
                     base_env(runtime, home),
                     log_path("dbus"));
    spec.extra_fds = {{3, ready.write}};
    if (!dbus.start(spec, error)) return false;
    order.push_back(&dbus);
    ready.close_write();
    std::string buffer;
    auto line = detail::read_line(ready.read, buffer, Clock::now() + kStartLimit);
    if (!line || line->empty()) {
      *error = failure("dbus", &dbus, "no address on --print-address (" + dbus.exit_description() + ")");
      return false;
    }
    bus_address = *line;
    return true;
  }

  bool start_atspi(std::string* error) {
    auto env = base_env(runtime, home);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    ServiceSpec spec = make_spec("atspi", {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"}, env,
                     log_path("atspi"));
    if (!atspi.start(spec, error)) return false;
    order.push_back(&atspi);
    auto deadline = Clock::now() + kStartLimit;
    try {
      auto session = sdbus::createSessionBusConnectionWithAddress(bus_address);
      std::string why;
      // Only ask once the launcher owns the name: an earlier call would make
      // the bus activate a second launcher.
      if (!wait_name_owner(*session, "org.a11y.Bus", deadline, &why)) {
        *error = failure("atspi", &atspi, why + " (" + atspi.exit_description() + ")");
        return false;
      }
      auto proxy = sdbus::createProxy(*session, "org.a11y.Bus", "/org/a11y/bus");
      auto call = proxy->createMethodCall("org.a11y.Bus", "GetAddress");
      auto reply = proxy->callMethod(call, 10'000'000);
      reply >> atspi_address;
      // The first call to the registry starts it by activation; its answer
      // says it is ready.
      auto a11y = sdbus::createSessionBusConnectionWithAddress(atspi_address);
      get_children(*a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 15'000'000);
    } catch (const sdbus::Error& e) {
      *error = failure("atspi", &atspi, "D-Bus: " + e.getName() + ": " + e.getMessage());
      return false;
    }
    return true;
  }

  // Waits until the registry lists an application of `pid` with a window.
  bool wait_registered(pid_t pid, Clock::time_point deadline, std::string* error) {
    try {
      auto a11y = sdbus::createSessionBusConnectionWithAddress(atspi_address);
      for (;;) {
        auto apps = get_children(*a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 5'000'000);
        for (const auto& app : apps) {
          const std::string& name = std::get<0>(app);
          if (name.empty()) continue;
          auto owner = pid_of_name(*a11y, name);
          if (!owner || *owner != static_cast<std::uint32_t>(pid)) continue;
          try {
            if (!get_children(*a11y, name, std::get<1>(app), 2'000'000).empty()) return true;
          } catch (const sdbus::Error&) {
          }
        }
        if (Clock::now() >= deadline) break;
        // The registry has no "application added" signal that is sent
        // without an event listener, so registration is polled.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      *error = "the application did not appear on the accessibility bus in time";
    } catch (const sdbus::Error& e) {
      *error = "D-Bus: " + e.getName() + ": " + e.getMessage();
    }
    return false;
  }

  bool start_fixture(FixtureProcess& fx, const std::string& name, bool wayland, std::string* error) {
    Pipe status, commands;
    if (!status.open(error) || !commands.open(error)) return false;
    auto env = base_env(runtime, home);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    env.push_back("AT_SPI_BUS_ADDRESS=" + atspi_address);
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("GTK_OVERLAY_SCROLLING=0");
    if (wayland) {
      env.push_back("GDK_BACKEND=wayland");
      env.push_back("WAYLAND_DISPLAY=" + wayland_socket);
    } else {
      env.push_back("GDK_BACKEND=x11");
      env.push_back("DISPLAY=" + display);
    }
    ServiceSpec spec = make_spec(name,
                     {kPython, std::string(KIV_TESTING_FIXTURE_DIR) + "/gtk_fixture.py", "--status-fd", "3",
                      "--title", "Kiv Fixture"},
                     env,
                     log_path(name));
    spec.stdin_fd = commands.read;
    spec.extra_fds = {{3, status.write}};
    if (!fx.service.start(spec, error)) return false;
    order.push_back(&fx.service);
    status.close_write();
    commands.close_read();
    fx.status_fd = status.read;
    status.read = -1;
    fx.command_fd = commands.write;
    commands.write = -1;
    auto deadline = Clock::now() + kStartLimit;
    auto line = detail::read_line(fx.status_fd, fx.buffer, deadline);
    if (!line || line->rfind("ready", 0) != 0) {
      *error = failure(name, &fx.service,
                       "no \"ready\" from the application (" + fx.service.exit_description() + ")");
      return false;
    }
    fx.xid = static_cast<std::uint32_t>(std::strtoul(line->c_str() + 5, nullptr, 10));
    std::string why;
    if (!wait_registered(fx.service.pid(), deadline, &why)) {
      *error = failure(name, &fx.service, why);
      return false;
    }
    return true;
  }

  bool start_sway(std::string* error) {
    auto account = sway_account(error);
    if (!account) return false;
    sway_uid = account->first;
    sway_dir = root + "/sway";
    ::mkdir(sway_dir.c_str(), 0700);
    if (::chown(sway_dir.c_str(), account->first, account->second) != 0) {
      *error = "cannot give " + sway_dir + " to the sway user: " + std::strerror(errno);
      return false;
    }
    std::string config = sway_dir + "/config";
    {
      std::ofstream out(config);
      out << "xwayland disable\n";
    }
    ::chmod(config.c_str(), 0644);
    int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd < 0 || ::inotify_add_watch(watch_fd, sway_dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      if (watch_fd >= 0) ::close(watch_fd);
      *error = std::string("inotify failed: ") + std::strerror(errno);
      return false;
    }
    auto env = base_env(sway_dir, sway_dir);
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
    env.push_back("WLR_RENDERER=pixman");
    env.push_back("WLR_HEADLESS_OUTPUTS=1");
    ServiceSpec spec = make_spec("sway", {program_path("sway"), "-c", config}, env, log_path("sway"));
    spec.uid = account->first;
    spec.gid = account->second;
    spec.cwd = sway_dir;
    if (!sway.start(spec, error)) {
      ::close(watch_fd);
      return false;
    }
    order.push_back(&sway);
    // The socket names are sway's choice: look for them as they appear.
    auto deadline = Clock::now() + kStartLimit;
    auto scan = [&] {
      for (const auto& e : fs::directory_iterator(sway_dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind("wayland-", 0) == 0 && n.find(".lock") == std::string::npos && wayland_name.empty()) {
          wayland_name = n;
          wayland_socket = e.path().string();
        }
        if (n.rfind("sway-ipc.", 0) == 0 && swaysock.empty()) swaysock = e.path().string();
      }
      return !wayland_name.empty() && !swaysock.empty();
    };
    bool found = scan();
    while (!found && Clock::now() < deadline && sway.alive()) {
      pollfd p{watch_fd, POLLIN, 0};
      ::poll(&p, 1, 100);  // short slices so a dead sway is noticed
      char events[4096];
      while (::read(watch_fd, events, sizeof events) > 0) {
      }
      found = scan();
    }
    ::close(watch_fd);
    if (!found) {
      *error = failure("sway", &sway, "no Wayland or IPC socket appeared (" + sway.exit_description() + ")");
      return false;
    }
    // The socket file exists from bind(); until sway listens and runs its
    // loop, connections are refused, so the question is asked again.
    while (!sway_ipc_answers(swaysock, deadline)) {
      if (Clock::now() >= deadline || !sway.alive()) {
        *error = failure("sway", &sway, "its IPC socket did not answer GET_VERSION (" + sway.exit_description() + ")");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  bool start_one(Component c, std::string* error) {
    switch (c) {
      case Component::x11:
        return start_xvfb(error) && start_openbox(error);
      case Component::session_bus:
        return start_dbus(error);
      case Component::atspi:
        return start_atspi(error);
      case Component::fixture:
        return start_fixture(fixture, "fixture", false, error);
      case Component::sway:
        return start_sway(error);
      case Component::sway_fixture:
        return start_fixture(sway_fixture, "sway-fixture", true, error);
    }
    return false;
  }

  void stop_all() {
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->stop();
    order.clear();
    started = 0;
  }
};

namespace {

const char* component_name(Component c) {
  switch (c) {
    case Component::x11: return "x11";
    case Component::session_bus: return "session_bus";
    case Component::atspi: return "atspi";
    case Component::fixture: return "fixture";
    case Component::sway: return "sway";
    case Component::sway_fixture: return "sway_fixture";
  }
  return "?";
}

Components with_prerequisites(Components c) {
  if (c.has(Component::fixture)) c = c | Component::x11 | Component::atspi;
  if (c.has(Component::sway_fixture)) c = c | Component::sway | Component::atspi;
  if (c.has(Component::atspi)) c = c | Component::session_bus;
  return c;
}

}  // namespace

Desktop::Desktop() : state_(std::make_unique<State>()) {}

Desktop::~Desktop() { stop(); }

::testing::AssertionResult Desktop::require(Components needed) {
  std::lock_guard lock(state_->mutex);
  needed = with_prerequisites(needed);
  std::string error;
  if (!state_->make_dirs(&error)) return ::testing::AssertionFailure() << error;
  // X11 comes before AT-SPI, whose launcher publishes its address on the root window.
  for (Component c : {Component::x11, Component::session_bus, Component::atspi, Component::fixture, Component::sway,
                      Component::sway_fixture}) {
    unsigned bit = static_cast<unsigned>(c);
    if (!needed.has(c) || (state_->started & bit) != 0) continue;
    auto failed = state_->failures.find(bit);
    if (failed != state_->failures.end()) return ::testing::AssertionFailure() << failed->second;
    error.clear();
    if (!state_->start_one(c, &error)) {
      if (error.empty()) error = std::string(component_name(c)) + " failed to start";
      state_->failures[bit] = error;
      return ::testing::AssertionFailure() << error;
    }
    state_->started |= bit;
  }
  return ::testing::AssertionSuccess();
}

void Desktop::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_all();
  // The logs have served: a failure's log went into its assertion message.
  if (!state_->root.empty() && std::getenv("KIV_DESKTOP_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(state_->root, ignored);
    state_->root.clear();
  }
  if (state_->fixture.command_fd >= 0) ::close(state_->fixture.command_fd);
  state_->fixture.command_fd = -1;
  if (state_->sway_fixture.command_fd >= 0) ::close(state_->sway_fixture.command_fd);
  state_->sway_fixture.command_fd = -1;
}

std::string Desktop::display() const { return state_->display; }
std::string Desktop::session_bus_address() const { return state_->bus_address; }
std::string Desktop::atspi_bus_address() const { return state_->atspi_address; }
pid_t Desktop::fixture_pid() const { return state_->fixture.service.pid() > 0 ? state_->fixture.service.pid() : 0; }
std::uint32_t Desktop::fixture_xid() const { return state_->fixture.xid; }
std::string Desktop::wayland_display() const { return state_->wayland_socket; }
std::string Desktop::wayland_display_name() const { return state_->wayland_name; }
std::string Desktop::sway_runtime_dir() const { return state_->sway_dir; }
std::string Desktop::swaysock() const { return state_->swaysock; }
uid_t Desktop::sway_uid() const { return state_->sway_uid; }
pid_t Desktop::sway_pid() const { return state_->sway.pid() > 0 ? state_->sway.pid() : 0; }
pid_t Desktop::sway_fixture_pid() const {
  return state_->sway_fixture.service.pid() > 0 ? state_->sway_fixture.service.pid() : 0;
}
std::string Desktop::root_dir() const { return state_->root; }
std::string Desktop::runtime_dir() const { return state_->runtime; }
std::string Desktop::home_dir() const { return state_->home; }

std::vector<std::pair<std::string, std::string>> Desktop::environment(Session session) const {
  std::vector<std::pair<std::string, std::string>> env;
  const State& s = *state_;
  env.emplace_back("XDG_RUNTIME_DIR", s.runtime);
  env.emplace_back("HOME", s.home);
  if (!s.bus_address.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", s.bus_address);
  if (!s.atspi_address.empty()) env.emplace_back("AT_SPI_BUS_ADDRESS", s.atspi_address);
  if (session == Session::x11) {
    if (!s.display.empty()) env.emplace_back("DISPLAY", s.display);
    env.emplace_back("XDG_SESSION_TYPE", "x11");
  } else {
    if (!s.wayland_socket.empty()) env.emplace_back("WAYLAND_DISPLAY", s.wayland_socket);
    if (!s.swaysock.empty()) env.emplace_back("SWAYSOCK", s.swaysock);
    env.emplace_back("XDG_SESSION_TYPE", "wayland");
    env.emplace_back("XDG_CURRENT_DESKTOP", "sway");
  }
  return env;
}

void Desktop::export_environment(Session session) const {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                           "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"}) {
    ::unsetenv(name);
  }
  for (const auto& [k, v] : environment(session)) ::setenv(k.c_str(), v.c_str(), 1);
}

::testing::AssertionResult Desktop::fixture_command(const std::string& command, Fixture which, std::string* answer,
                                                    std::chrono::milliseconds timeout) {
  FixtureProcess& fx = which == Fixture::x11 ? state_->fixture : state_->sway_fixture;
  if (fx.command_fd < 0) return ::testing::AssertionFailure() << "the fixture application is not running";
  std::string line = command + "\n";
  if (::write(fx.command_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return ::testing::AssertionFailure() << "cannot write to the fixture: " << std::strerror(errno);
  }
  std::string word = command.substr(0, command.find(' '));
  std::string expected = word == "hang" ? "hanging" : "ok " + word;
  return wait_fixture_answer(expected, which, answer, timeout);
}

::testing::AssertionResult Desktop::wait_fixture_answer(const std::string& prefix, Fixture which, std::string* answer,
                                                        std::chrono::milliseconds timeout) {
  FixtureProcess& fx = which == Fixture::x11 ? state_->fixture : state_->sway_fixture;
  if (fx.status_fd < 0) return ::testing::AssertionFailure() << "the fixture application is not running";
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = detail::read_line(fx.status_fd, fx.buffer, deadline);
    if (!line) {
      return ::testing::AssertionFailure() << "the fixture did not answer \"" << prefix << "\" in time\n"
                                           << detail::tail_file(fx.service.log_path());
    }
    if (line->rfind(prefix, 0) == 0) {
      if (answer != nullptr) *answer = *line;
      return ::testing::AssertionSuccess();
    }
    if (line->rfind("error", 0) == 0) return ::testing::AssertionFailure() << "fixture: " << *line;
  }
}

std::vector<pid_t> Desktop::service_pids() const {
  std::vector<pid_t> pids;
  for (const Service* s : state_->order) pids.push_back(s->pid());
  return pids;
}

std::string Desktop::log(const std::string& component) const {
  return detail::tail_file(state_->log_path(component));
}

Desktop& shared_desktop() {
  // Destroyed at exit, which stops every component.
  static Desktop desktop;
  return desktop;
}

}  // namespace kiv::testing
