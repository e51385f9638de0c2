// The Linux browser platform: trusted executables and managed policies, the
// /proc readers on a constructed /proc and on live Chromium, and the
// isolated launch of a real Chromium over its DevTools pipe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_platform.hpp"
#include "browser/browser_prepare_tool.hpp"
#include "browser/browser_proc.hpp"
#include "browser/consent_connection.hpp"
#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/desktop.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::browser {
namespace {

namespace fs = std::filesystem;
using core::BrowserProduct;
using test::run_task;
using test::ScopedEnv;
using test::TempDir;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A private folder whose whole chain is root-owned and writable by nobody
// else (so the owner checks can pass); only when running as root.
class TrustedDir {
 public:
  TrustedDir() {
    if (::geteuid() != 0) return;
    std::string pattern = "/var/lib/kiv-browser-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TrustedDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BrowserNames, ProductsAndFamilies) {
  struct Case {
    const char* text;
    BrowserProduct product;
    bool chromium_family;
  };
  const Case cases[] = {
      {"/opt/google/chrome/chrome", BrowserProduct::google_chrome, true},
      {"GOOGLE-CHROME", BrowserProduct::google_chrome, true},
      {"/usr/bin/chrome", BrowserProduct::other, true},
      {"/usr/lib/chromium/chromium", BrowserProduct::chromium, true},
      {"chromiumx", BrowserProduct::other, false},
      {"/opt/microsoft/msedge/msedge", BrowserProduct::microsoft_edge, true},
      {"Microsoft Edge", BrowserProduct::microsoft_edge, true},
      {"/opt/brave.com/brave/brave", BrowserProduct::brave, true},
      {"firefox-esr", BrowserProduct::firefox, false},
      {"vivaldi-bin", BrowserProduct::vivaldi, true},
      {"gedit", BrowserProduct::other, false},
      {"chr\xC3\xB6me", BrowserProduct::other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_product_from_text(c.text), c.product) << c.text;
    EXPECT_EQ(chromium_family_token(c.text), c.chromium_family) << c.text;
  }
}

TEST(BrowserPolicy, ForcedExtensionRules) {
  struct Case {
    const char* json;
    bool forces;
  };
  const Case cases[] = {
      {R"({"ExtensionInstallForcelist":["abc;https://x"]})", true},
      {R"({"ExtensionInstallForcelist":["  "]})", false},
      {R"({"ExtensionInstallForcelist":[1]})", false},
      {R"({"ExtensionSettings":{"*":{"installation_mode":"force_installed"}}})", false},
      {R"({"ExtensionSettings":{"abc":{"installation_mode":"normal_installed"}}})", true},
      {R"({"ExtensionSettings":"{\"abc\":{\"installation_mode\":\"normal_installed\"}}"})", true},
      {R"({"ExtensionSettings":{"abc":{"installation_mode":"allowed"}}})", false},
      {R"([1,2])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_forces_extensions(c.json), c.forces) << c.json;
}

TEST(BrowserPolicy, ManagedDirectoryFilesMustBeRootOwnedRealFiles) {
  TrustedDir root;
  if (root.path().empty()) GTEST_SKIP() << "needs root to make a root-owned folder chain";
  const std::string dir = root.path() + "/etc/chromium/policies/managed";
  const std::string forcing = R"({"ExtensionInstallForcelist":["abc"]})";
  write(dir + "/a.json", R"({"HomepageLocation":"x"})");
  write(dir + "/b.json", forcing);
  write(dir + "/c.txt", forcing);
  for (auto p : {root.path() + "/etc", root.path() + "/etc/chromium", root.path() + "/etc/chromium/policies", dir})
    ::chmod(p.c_str(), 0755);
  for (auto f : {"a.json", "b.json", "c.txt"}) ::chmod((dir + "/" + f).c_str(), 0644);
  EXPECT_EQ(forced_extension_policy_in("/usr/lib/chromium/chromium", root.path()), dir + "/b.json");
  // chromium-browser reads its own directory; other products none.
  EXPECT_EQ(forced_extension_policy_in("/usr/lib/chromium-browser/chromium-browser", root.path()), std::nullopt);
  EXPECT_EQ(forced_extension_policy_in("/opt/vivaldi/vivaldi", root.path()), std::nullopt);
  // A forcing file owned by another user, or reached through a link, does not count.
  ASSERT_EQ(::chown((dir + "/b.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(forced_extension_policy_in("/usr/lib/chromium/chromium", root.path()), std::nullopt);
  write(root.path() + "/elsewhere.json", forcing);
  fs::create_symlink(root.path() + "/elsewhere.json", dir + "/d.json");
  EXPECT_EQ(forced_extension_policy_in("/usr/lib/chromium/chromium", root.path()), std::nullopt);
  // A group-writable directory disqualifies everything in it.
  ASSERT_EQ(::chown((dir + "/b.json").c_str(), 0, 0), 0);
  ::chmod(dir.c_str(), 0775);
  EXPECT_EQ(forced_extension_policy_in("/usr/lib/chromium/chromium", root.path()), std::nullopt);
}

TEST(BrowserExecutable, OnlyRootOwnedUnwritableChainsWithoutLinks) {
  ASSERT_TRUE(fs::exists(kiv::testing::kChromiumBinary));
  EXPECT_EQ(untrusted_executable_reason(kiv::testing::kChromiumBinary), std::nullopt);
  TempDir tmp;  // under /tmp, which everybody can write
  const std::string copy = tmp.path() + "/chromium";
  write(copy, "#!/bin/sh\n");
  ::chmod(copy.c_str(), 0755);
  EXPECT_TRUE(untrusted_executable_reason(copy));
  fs::create_symlink(kiv::testing::kChromiumBinary, tmp.path() + "/link");
  EXPECT_EQ(*untrusted_executable_reason(tmp.path() + "/link"), "a link lies on its path");
  TrustedDir trusted;
  if (!trusted.path().empty()) {
    const std::string plain = trusted.path() + "/browser";
    write(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    EXPECT_EQ(*untrusted_executable_reason(plain), "it is not executable");
    ::chmod(plain.c_str(), 0755);
    EXPECT_EQ(untrusted_executable_reason(plain), std::nullopt);
    ::chmod(trusted.path().c_str(), 0757);
    EXPECT_TRUE(untrusted_executable_reason(plain));
    ::chmod(trusted.path().c_str(), 0755);
  }

  LinuxBrowserPlatformOptions options;
  options.candidates = {tmp.path() + "/link", copy, kiv::testing::kChromiumBinary};
  auto platform = make_linux_browser_platform(options);
  EXPECT_EQ(std::get<std::string>(platform->installed_browser_executable()), kiv::testing::kChromiumBinary);
  options.candidates = {tmp.path() + "/link", copy};
  auto none = make_linux_browser_platform(options)->installed_browser_executable();
  ASSERT_TRUE(core::refusal_of(none));
  EXPECT_EQ(core::refusal_of(none)->message,
            "no root-owned, non-writable system Chromium executable is available for isolated launch");
  // A running browser's executable passes the same checks.
  EXPECT_TRUE(core::refusal_of(platform->trusted_browser_executable(copy)));
}

TEST(BrowserPortFile, Forms) {
  struct Case {
    const char* text;
    int port;  // -1: malformed
  };
  const Case cases[] = {
      {"9222\n/devtools/browser/abc\n", 9222},
      {"9222\r\n/devtools/browser/abc-_9\r\n", 9222},
      {"+9222\n/devtools/browser/abc", 9222},
      {"\n9222\n\n/devtools/browser/abc\n\n", 9222},
      {"-1\n/devtools/browser/abc", -1},
      {"70000\n/devtools/browser/abc", -1},
      {"9222\n/devtools/page/abc", -1},
      {"9222\n/devtools/browser/", -1},
      {"9222\n/devtools/browser/a.b", -1},
      {"9222\n/devtools/browser/abc\nextra", -1},
  };
  for (const auto& c : cases) {
    auto f = parse_devtools_active_port(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(f) << c.text;
    } else {
      ASSERT_TRUE(f) << c.text;
      EXPECT_EQ(f->port, c.port);
    }
  }
  EXPECT_EQ(loopback_devtools_port("ws://127.0.0.1:9222/devtools/browser/x"), 9222);
  EXPECT_EQ(loopback_devtools_port("ws://[::1]:1/x"), 1);
  EXPECT_EQ(loopback_devtools_port("ws://10.0.0.1:9222/x"), std::nullopt);
  EXPECT_EQ(loopback_devtools_port("ws://127.0.0.1:99999/x"), std::nullopt);
}

// A /proc of a few processes: a wrapper (100) whose child (101) holds the
// listening sockets, and an unrelated process (200).
class FakeProc {
 public:
  TempDir dir;
  void process(int pid, int ppid, const std::string& name, const std::vector<std::string>& argv,
               const std::vector<std::uint64_t>& sockets, const std::string& exe = "") {
    const std::string p = dir.path() + "/" + std::to_string(pid);
    write(p + "/status", "Name:\t" + name + "\nState:\tS (sleeping)\nPPid:\t" + std::to_string(ppid) + "\n");
    std::string cmd;
    for (const auto& a : argv) cmd += a + '\0';
    write(p + "/cmdline", cmd);
    write(p + "/stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
                           " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4242 1 1");
    fs::create_directories(p + "/fd");
    int fd = 3;
    for (auto s : sockets) fs::create_symlink("socket:[" + std::to_string(s) + "]", p + "/fd/" + std::to_string(fd++));
    fs::create_symlink("pipe:[77]", p + "/fd/" + std::to_string(fd++));
    if (!exe.empty()) fs::create_symlink(exe, p + "/exe");
  }
  void tcp(const std::string& rows4, const std::string& rows6) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    write(dir.path() + "/net/tcp", header + rows4);
    write(dir.path() + "/net/tcp6", header + rows6);
  }
};

std::string row4(const std::string& local, const std::string& state, std::uint64_t inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  0 0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(BrowserProcTree, ListeningLoopbackPortsOfTheTreeOnly) {
  FakeProc proc;
  proc.process(100, 1, "chromium-wrapper", {"/usr/bin/chromium"}, {});
  proc.process(101, 100, "chromium", {"/usr/lib/chromium/chromium", "--user-data-dir=/p"}, {11, 12, 13, 14, 15, 16});
  proc.process(200, 1, "other", {"/usr/bin/other"}, {20});
  proc.tcp(row4("0100007F:23F0", "0A", 11) +   // 127.0.0.1:9200, listening
               row4("00000000:23F1", "0A", 12) +  // 0.0.0.0:9201
               row4("0100007F:23F2", "01", 13) +  // established
               row4("0100007F:23F3", "0A", 20) +  // another process
               row4("0100007F:23fa", "0A", 14),   // lower-case hex: 9210
           row4("00000000000000000000000001000000:23F0", "0A", 15) +  // ::1:9200 again
               row4("0000000000000000FFFF00000100007F:23F4", "0A", 16));  // mapped IPv4
  auto ports = listening_loopback_ports(100, proc.dir.path());
  ASSERT_FALSE(core::refusal_of(ports));
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(ports), (std::vector<std::uint16_t>{9200, 9210}));
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(listening_loopback_ports(200, proc.dir.path())),
            (std::vector<std::uint16_t>{9203}));
  auto gone = listening_loopback_ports(4242, proc.dir.path());
  ASSERT_TRUE(core::refusal_of(gone));
  EXPECT_EQ(core::refusal_of(gone)->message, "browser process 4242 is no longer available");

  // The profile folder from the command line; two distinct ones are ambiguous.
  EXPECT_EQ(std::get<std::optional<std::string>>(browser_user_data_dir(101, proc.dir.path())), "/p");
  proc.process(102, 100, "chromium", {"chromium", "--user-data-dir=/p", "--user-data-dir", "/p/"}, {});
  EXPECT_EQ(std::get<std::optional<std::string>>(browser_user_data_dir(102, proc.dir.path())), "/p");
  proc.process(103, 100, "chromium", {"chromium", "--user-data-dir=/p", "--user-data-dir=/q"}, {});
  EXPECT_EQ(core::refusal_of(browser_user_data_dir(103, proc.dir.path()))->message,
            "browser process has multiple distinct --user-data-dir arguments");

  auto fp = read_browser_fingerprint(101, proc.dir.path());
  ASSERT_FALSE(core::refusal_of(fp));
  EXPECT_EQ(std::get<core::ProcessFingerprint>(fp).start_time, 4242u);
}

TEST(BrowserProcTree, IdentityRolesAndElectronLayout) {
  FakeProc proc;
  TempDir app;
  write(app.path() + "/code", "");
  write(app.path() + "/resources/app.asar", "");
  proc.process(300, 1, "code", {app.path() + "/code"}, {}, app.path() + "/code");
  proc.process(301, 1, "chromium", {"/usr/lib/chromium/chromium"}, {}, "/usr/lib/chromium/chromium");
  proc.process(302, 301, "chromium", {"/usr/lib/chromium/chromium", "--type=renderer"}, {},
               "/usr/lib/chromium/chromium");
  proc.process(303, 301, "chromium", {"/usr/lib/chromium/chromium", "--type="}, {}, "/usr/lib/chromium/chromium");
  // A child that rewrote its title into one text.
  proc.process(306, 301, "chromium", {"/usr/lib/chromium/chromium --type=gpu-process --lang=en"}, {},
               "/usr/lib/chromium/chromium");
  proc.process(304, 1, "firefox-esr", {"firefox-esr"}, {}, "/usr/lib/firefox-esr/firefox-esr");
  proc.process(305, 1, "gedit", {"gedit"}, {}, "/usr/bin/gedit");
  using Role = core::BrowserProcessRole;
  struct Case {
    std::uint64_t pid;
    BrowserProduct product;
    core::BrowserEngineFamily engine;
    Role role;
    bool browser;
  };
  const Case cases[] = {
      {300, BrowserProduct::electron, core::BrowserEngineFamily::chromium, Role::electron_app, true},
      {301, BrowserProduct::chromium, core::BrowserEngineFamily::chromium, Role::browser_main, true},
      {302, BrowserProduct::chromium, core::BrowserEngineFamily::chromium, Role::browser_child, true},
      {303, BrowserProduct::chromium, core::BrowserEngineFamily::chromium, Role::browser_main, true},
      {306, BrowserProduct::chromium, core::BrowserEngineFamily::chromium, Role::browser_child, true},
      {304, BrowserProduct::firefox, core::BrowserEngineFamily::gecko, Role::unrecognized, true},
      {305, BrowserProduct::other, core::BrowserEngineFamily::unknown, Role::unrecognized, false},
  };
  for (const auto& c : cases) {
    auto id = read_browser_process_identity(c.pid, proc.dir.path());
    ASSERT_FALSE(core::refusal_of(id)) << c.pid;
    const auto& v = std::get<core::BrowserProcessIdentity>(id);
    EXPECT_EQ(v.product, c.product) << c.pid;
    EXPECT_EQ(v.engine, c.engine) << c.pid;
    EXPECT_EQ(v.role, c.role) << c.pid;
    EXPECT_EQ(v.recognized_browser, c.browser) << c.pid;
  }
  EXPECT_EQ(core::refusal_of(read_browser_process_identity(999, proc.dir.path()))->code,
            core::BrowserRefusalCode::browser_binding_stale);
  EXPECT_EQ(core::refusal_of(read_browser_process_identity(1ULL << 33, proc.dir.path()))->message,
            "pid 8589934592 is outside the Linux process-id range");
}

// Live Chromium with a loopback port: the /proc proofs against the real thing.
TEST(BrowserLiveProofs, PortOwnedByTheBrowserTree) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  const auto pid = static_cast<std::uint64_t>(browser.pid());
  auto ports = std::get<std::vector<std::uint16_t>>(listening_loopback_ports(pid));
  EXPECT_NE(std::find(ports.begin(), ports.end(), browser.port()), ports.end());
  auto from_file = std::get<std::optional<core::OwnedEndpoint>>(prove_port_file_endpoint(pid));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->browser_ws_url, browser.browser_url());
  EXPECT_EQ(probe_json_version(static_cast<std::uint16_t>(browser.port())), browser.browser_url());
  // A child process of the browser (a renderer or helper) owns no port and
  // is told apart as a child.
  std::optional<std::uint32_t> child;
  for (auto p : process_tree(static_cast<std::uint32_t>(pid)))
    if (read_all("/proc/" + std::to_string(p) + "/cmdline").find(std::string("--type=")) != std::string::npos) child = p;
  ASSERT_TRUE(child);
  auto child_ports = std::get<std::vector<std::uint16_t>>(listening_loopback_ports(*child));
  EXPECT_EQ(std::find(child_ports.begin(), child_ports.end(), browser.port()), child_ports.end());
  auto child_id = read_browser_process_identity(*child);
  ASSERT_FALSE(core::refusal_of(child_id));
  EXPECT_EQ(std::get<core::BrowserProcessIdentity>(child_id).role, core::BrowserProcessRole::browser_child);

  auto platform = make_linux_browser_platform();
  auto id = run_task(platform->browser_process_identity(pid));
  ASSERT_FALSE(core::refusal_of(id));
  EXPECT_EQ(std::get<core::BrowserProcessIdentity>(id).product, BrowserProduct::chromium);
  EXPECT_EQ(std::get<core::BrowserProcessIdentity>(id).role, core::BrowserProcessRole::browser_main);
  auto listener = run_task(platform->inspect_debugging_listener(pid));
  ASSERT_FALSE(core::refusal_of(listener));
  EXPECT_EQ(std::get<std::optional<core::OwnedEndpoint>>(listener)->browser_ws_url, browser.browser_url());
  auto reproof = run_task(platform->prove_endpoint_owner(pid, browser.browser_url()));
  ASSERT_FALSE(core::refusal_of(reproof)) << core::refusal_of(reproof)->message;
  auto other_url = run_task(platform->prove_endpoint_owner(pid, "ws://127.0.0.1:1/devtools/browser/x"));
  EXPECT_EQ(core::refusal_of(other_url)->message, "the browser's exact DevTools endpoint changed after approval");
  auto fp = run_task(platform->process_fingerprint_of(pid));
  ASSERT_FALSE(core::refusal_of(fp));
  EXPECT_EQ(std::get<core::ProcessFingerprint>(fp).executable, std::string(kiv::testing::kChromiumBinary));

  // browser_prepare with that pid reuses the endpoint: nothing is launched.
  auto context = std::make_shared<core::PlatformToolContext>();
  auto tool = make_browser_prepare_tool(context);
  auto result = test::call_tool(*tool, Json{{"session", "s"}, {"pid", pid}});
  auto s = test::structured(result);
  EXPECT_EQ(s["action"], "already_prepared") << test::result_text(result);
  EXPECT_EQ(s["endpoint_ownership"]["detail"], "/proc socket inode owner");
  EXPECT_FALSE(s["side_effects"]["launched_browser"].get<bool>());
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The Allow prompt approves whichever connection waits: the driver may
// press it only while its own socket is the one connection to the endpoint.
TEST(BrowserConsentConnection, OnlyTheDriversOwnConnectionMayBeApproved) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  const auto port = static_cast<std::uint16_t>(browser.port());
  int ours = connect_loopback(port);
  ASSERT_GE(ours, 0);
  EXPECT_EQ(other_pending_devtools_connection(port, ours), std::nullopt);
  // A competing client (another socket, as another process would hold).
  int competitor = connect_loopback(port);
  ASSERT_GE(competitor, 0);
  auto reason = other_pending_devtools_connection(port, ours);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "1 other connection is waiting on the browser's DevTools endpoint");
  ::close(competitor);
  // The competitor's closed socket no longer counts.
  for (int i = 0; i < 50 && other_pending_devtools_connection(port, ours); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(other_pending_devtools_connection(port, ours), std::nullopt);
  // Without the driver's own connection nothing is approved.
  ::close(ours);
  int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(other_pending_devtools_connection(port, not_a_socket));
  ::close(not_a_socket);
}

// An io_context on its own thread for tests whose connections outlive one
// call (a launched browser's pipe reader runs until the browser is gone).
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(core::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

core::Task<core::ToolResult> call_on(std::shared_ptr<core::DriverTool> tool, Json args) {
  core::CallContext context;
  auto r = co_await tool->call(args, context);
  co_return r;
}

TEST(BrowserIsolatedLaunch, EnvironmentIsCleanedWithHomeInsideTheProfile) {
  ScopedEnv home("HOME", "/home/person"), agent("SSH_AUTH_SOCK", "/run/agent"), own("KIV_DRIVER_SECRET", "x"),
      display("DISPLAY", ":7");
  auto env = isolated_browser_environment({"HOME=/p/.kiv-home", "XDG_CONFIG_HOME=/p/.kiv-home/.config"});
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("HOME=/p/.kiv-home"));
  EXPECT_TRUE(has("XDG_CONFIG_HOME=/p/.kiv-home/.config"));
  EXPECT_TRUE(has("DISPLAY=:7"));
  EXPECT_FALSE(has("HOME=/home/person"));
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("SSH_AUTH_SOCK=", 0), 0u) << e;
    EXPECT_NE(e.rfind("KIV_", 0), 0u) << e;
  }
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
}

core::Task<core::CdpOutcome> send(core::CdpConnection::Handle c, std::string method) {
  auto r = co_await core::send_cdp_command(c, method, Json::object());
  co_return r;
}

// A driver-owned isolated Chromium on the test display: launched over the
// pipe, recorded for the session, shut down with its entry.
TEST(BrowserIsolatedLaunch, RealChromiumOverThePipe) {
  auto& desk = kiv::testing::shared_desktop();
  // With a session bus of its own: a browser without one autolaunches a bus
  // and aborts when that bus goes away.
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11 | kiv::testing::Component::session_bus));
  desk.export_environment(kiv::testing::Session::x11);
  TempDir tmp;
  ScopedEnv root("KIV_DRIVER_BROWSER_PROFILE_ROOT", (tmp.path() + "/profiles").c_str());
  ScopedEnv sandbox("KIV_DRIVER_BROWSER_NO_SANDBOX", ::geteuid() == 0 ? "1" : nullptr);
  auto context = std::make_shared<core::PlatformToolContext>();
  auto prepare = shared_prepare_context(context);
  auto tool = make_browser_prepare_tool(context);
  IoThread io;
  // Every browser left is stopped before the io thread ends.
  // The engine's registrations hold the browsers' pipe connections, whose
  // readers run on the io thread: they go through the session's end too.
  struct StopAll {
    std::shared_ptr<core::BrowserPrepareContext> p;
    ~StopAll() { core::end_prepared_browsers(*p, "iso"); }
  } stop_all{prepare};

  const auto started = std::chrono::steady_clock::now();
  auto result = io.run(call_on(tool, Json{{"session", "iso"},
                                            {"allow_launch", true},
                                            {"profile", {{"mode", "isolated_named"}, {"name", "work"}}}}));
  const auto launch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("isolated launch until DevTools answered: %lld ms\n", static_cast<long long>(launch_ms));
  auto s = test::structured(result);
  ASSERT_EQ(s["status"], "ok") << test::result_text(result);
  EXPECT_EQ(s["action"], "launched_isolated_browser");
  EXPECT_EQ(s["endpoint_ownership"]["method"], "spawned_by_driver");
  EXPECT_TRUE(s["side_effects"]["launched_browser"].get<bool>());
  EXPECT_TRUE(s["side_effects"]["created_profile"].get<bool>());
  const auto pid = s["prepared_pid"].get<std::int64_t>();
  auto entry = prepare->prepared.find(pid, "iso");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->fingerprint);
  const std::string profile = tmp.path() + "/profiles/work";
  EXPECT_EQ(entry->profile_path, profile);

  // The browser listens on no TCP port at all: the pipe is its only way in.
  EXPECT_TRUE(std::get<std::vector<std::uint16_t>>(listening_loopback_ports(static_cast<std::uint64_t>(pid))).empty());
  EXPECT_FALSE(fs::exists(profile + "/DevToolsActivePort"));
  // Its HOME and config folders are inside the profile; it leads its group.
  // Chromium may overwrite its own environment block with its process title;
  // where it is still readable it shows the HOME it was given.
  const std::string environ = read_all("/proc/" + std::to_string(pid) + "/environ");
  if (environ.find("HOME=") != std::string::npos)
    EXPECT_NE(environ.find(std::string("HOME=") + profile + "/.kiv-home" + '\0'), std::string::npos);
  EXPECT_EQ(environ.find("KIV_DRIVER_BROWSER_PROFILE_ROOT"), std::string::npos);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

  // The recorded connection drives the browser.
  auto connection = entry->connection;
  entry.reset();
  auto targets = io.run(send(connection, "Target.getTargets"));
  ASSERT_TRUE(targets.ok()) << targets.error;
  EXPECT_NE(targets.result().dump().find("about:blank"), std::string::npos);
  connection.reset();

  // Ending the session's entries stops the browser; the named profile stays
  // and is reused by the next launch.
  EXPECT_EQ(prepare->prepared.pids_of("iso").size(), 1u);
  core::end_prepared_browsers(*prepare, "iso");
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_TRUE(fs::exists(profile + "/.kiv-driver-owned-profile.json"));
  auto again = io.run(call_on(tool, Json{{"session", "iso"},
                                           {"allow_launch", true},
                                           {"profile", {{"mode", "isolated_named"}, {"name", "work"}}}}));
  auto s2 = test::structured(again);
  ASSERT_EQ(s2["status"], "ok") << test::result_text(again);
  EXPECT_FALSE(s2["side_effects"]["created_profile"].get<bool>());
  EXPECT_TRUE(s2["side_effects"]["reused_driver_profile"].get<bool>());
  core::end_prepared_browsers(*prepare, "iso");

  // A throwaway profile is removed with its browser.
  auto fresh = io.run(call_on(tool, Json{{"session", "iso"}, {"allow_launch", true}, {"profile", {{"mode", "isolated_new"}}}}));
  ASSERT_EQ(test::structured(fresh)["status"], "ok") << test::result_text(fresh);
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(tmp.path() + "/profiles"))
    if (e.path().filename() != "work") made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  core::end_prepared_browsers(*prepare, "iso");
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_EQ(prepare->limiter.consecutive_failures(), 0u);
}

TEST(BrowserIsolatedLaunch, BrowserThatExitsEarlyIsCountedAndCleanedUp) {
  TrustedDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "needs root to make a root-owned folder chain";
  const std::string fake = trusted.path() + "/chromium";
  write(fake, "#!/bin/sh\nexit 3\n");
  ::chmod(fake.c_str(), 0755);
  TempDir tmp;
  LinuxBrowserPlatformOptions options;
  options.candidates = {fake};
  auto ctx = std::make_shared<core::BrowserPrepareContext>(make_linux_browser_platform(options));
  ctx->profile_root_override = tmp.path() + "/profiles";
  auto result = run_task(core::browser_prepare_call(
      ctx, Json{{"session", "s"}, {"allow_launch", true}, {"profile", {{"mode", "isolated_new"}}}}, core::CallContext{}));
  EXPECT_EQ(test::result_text(result),
            "refused (browser_route_unavailable): isolated browser exited before exposing DevTools (exit status: 3)");
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/profiles"));
  EXPECT_EQ(ctx->limiter.consecutive_failures(), 1u);
}

}  // namespace
}  // namespace kiv::platform::browser
