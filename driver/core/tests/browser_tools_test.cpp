// The browser tools against Debian's Chromium, headless, on fixture pages
// served by a local HTTP server: binding, DOM-ref snapshots, clicks with the
// page state read back, dialogs, typing, select, uploads and downloads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "gate/capability_stages.hpp"
#include "gate_test_support.hpp"
#include "kiv/core/driver_core.hpp"
#include "pipeline/call_state.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/file_transfer.hpp"
#include "kiv/core/browser/page_snapshot.hpp"
#include "kiv/core/browser/page_tools_binding.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;
using browser_testing::run_io;
namespace asio = boost::asio;
namespace fs = std::filesystem;

const char* kFixture = R"HTML(<!doctype html><html><head><title>Fixture page</title></head><body>
<button id="b" onclick="this.setAttribute('aria-pressed','true'); document.getElementById('log').textContent += 'clicked;'">Press</button>
<button id="al" onclick="alert('hello')">Alert</button>
<button id="cf" onclick="document.getElementById('log').textContent += (confirm('sure?') ? 'yes;' : 'no;')">Confirm</button>
<button id="pr" onclick="document.getElementById('log').textContent += 'prompt=' + prompt('name?') + ';'">Prompt</button>
<input id="t" name="single">
<textarea id="ta" name="multi"></textarea>
<select id="s" name="pick"><option value="a">Alpha</option><option value="b">Beta</option><option value="c" disabled>Gamma</option></select>
<input id="f" type="file" name="upload">
<a id="dl" href="/payload.bin" download="payload.bin">Get file</a>
<div style="position:relative;height:60px"><button id="covered">Under</button><div style="position:absolute;left:0;top:0;width:300px;height:60px;background:red"></div></div>
<div id="hv" tabindex="0" style="width:120px;height:30px" onmouseover="document.getElementById('log').textContent += 'over;'" oncontextmenu="document.getElementById('log').textContent += 'ctx;'; return false" ondblclick="document.getElementById('log').textContent += 'dbl;'">pointer target</div>
<p id="log"></p>
</body></html>)HTML";

const std::string kPayload = "payload bytes \x01\x02\x03 end";

// Everything that decides where a browser-side failure came from.
std::string describe(const ToolResult& r) {
  std::string out;
  if (const auto* t = r.first_text()) out += t->text;
  if (const auto* s = r.structured_json()) out += " | " + s->dump();
  return out;
}

class Windows final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

class BrowserToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve("/page.html", "text/html", kFixture);
    pages_.serve("/payload.bin", "application/octet-stream", kPayload);
    std::string error;
    ASSERT_TRUE(browser_.start({}, &error)) << error;
    char tmpl[] = "/tmp/kiv-browser-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page.html"; }

  kiv::testing::FakeDevtools pages_{nullptr};
  kiv::testing::Chromium browser_;
  fs::path dir_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// One session's view of the browser: the tools over one engine, a bound
// tab on the fixture page, and the raw connection to read the page back.
struct Session {
  std::shared_ptr<PlatformToolContext> context = std::make_shared<PlatformToolContext>();
  std::shared_ptr<BrowserEngine> engine;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  CdpConnection::Handle connection;
  std::string target_id;
  std::string tab_id;
  std::string cdp_target;
  std::string page_session;
  Json refs;
  std::string failure;

  asio::awaitable<ToolResult> call(std::string_view tool, Json args) {
    auto t = make_browser_tool(tool, context);
    if (!args.contains("session") && tool != "browser_download") args["session"] = "s1";
    if (!args.contains("target_id")) args["target_id"] = target_id;
    if (!args.contains("tab_id")) args["tab_id"] = tab_id;
    CallContext ctx;
    auto r = co_await t->call(args, ctx);
    co_return r;
  }

  // The ref whose label holds `id=<id>`.
  std::string ref(std::string_view id) const {
    for (const auto& r : refs) {
      if (!r["label"].is_string()) continue;
      std::string label = r["label"].get<std::string>();
      if (label.find("id=" + std::string(id)) != std::string::npos) return r["ref"].get<std::string>();
    }
    return "p0:0";
  }

  asio::awaitable<Json> eval(std::string expression) {
    Json p = Json::object();
    p["expression"] = expression;
    p["awaitPromise"] = true;
    p["returnByValue"] = true;
    auto r = co_await send_cdp_command(connection, "Runtime.evaluate", p, page_session);
    if (!r.ok()) co_return Json("error: " + r.error);
    co_return Json(r.result()["result"].value("value", nlohmann::json()));
  }

  asio::awaitable<bool> snapshot() {
    auto r = co_await call("get_browser_state", Json::object());
    if (r.error() || !r.structured_json()) {
      failure = "snapshot: " + describe(r);
      co_return false;
    }
    refs = (*r.structured_json())["refs"];
    co_return true;
  }

  // Connects, prepares, navigates to the fixture and binds the tab.
  asio::awaitable<bool> open(const kiv::testing::Chromium& browser, const std::string& url) {
    engine = browser_engine_of(*context);
    engine->set_window_platform(windows);
    auto opened = co_await CdpConnection::connect(browser.browser_url());
    if (auto* e = std::get_if<std::string>(&opened)) {
      failure = *e;
      co_return false;
    }
    connection = std::get<CdpConnection::Handle>(opened);
    auto listed = co_await list_page_targets(connection);
    auto& pages = std::get<std::vector<PageTarget>>(listed);
    if (pages.empty()) {
      failure = "no page target";
      co_return false;
    }
    cdp_target = pages[0].target_id;
    auto attached = co_await attach_tab_target(connection, cdp_target);
    page_session = std::get<std::string>(attached);
    auto nav = co_await send_cdp_command(connection, "Page.navigate", json_member("url", url), page_session);
    for (int i = 0; i < 100; ++i) {
      co_await sleep_for(std::chrono::milliseconds(50));
      auto ready = co_await eval("document.readyState === 'complete' && document.title");
      if (ready == "Fixture page") break;
    }
    listed = co_await list_page_targets(connection);
    auto& now = std::get<std::vector<PageTarget>>(listed);
    windows->proof.title = now[0].title + " - Chromium";
    windows->proof.bounds = now[0].bounds;
    PreparedBrowser prepared;
    prepared.pid = browser.pid();
    prepared.connection = connection;
    engine->register_prepared_browser(prepared);
    Json bind = Json::object();
    bind["pid"] = browser.pid();
    bind["window_id"] = 7;
    bind["session"] = "s1";
    auto t = make_browser_tool("get_browser_state", context);
    CallContext ctx;
    auto bound = co_await t->call(bind, ctx);
    if (bound.error() || !bound.structured_json()) {
      failure = "bind: " + describe(bound);
      co_return false;
    }
    const Json& s = *bound.structured_json();
    target_id = s["target_id"].get<std::string>();
    tab_id = s["tabs"][0]["tab_id"].get<std::string>();
    co_return co_await snapshot();
  }

  // Drops everything that keeps the connection's reader running.
  void close() {
    if (engine) {
      engine->forget_prepared_browser(engine_pid);
      engine->remove_owner("s1");
    }
    connection.reset();
    context.reset();
    engine.reset();
  }
  std::int64_t engine_pid = 0;
};

TEST_F(BrowserToolsTest, BindsSnapshotsClicksAndReadsStateBack) {
  struct Out {
    std::string failure;
    Json bind;
    std::size_t refs = 0;
    std::string background_refusal;
    std::string trusted_text;
    Json pressed;
    std::string covered_refusal;
    std::string stale_refusal;
    std::string dom_text;
    Json log;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    o.refs = s.refs.size();
    Json click = Json::object();
    click["ref"] = s.ref("b");
    auto refused = co_await s.call("browser_click", click);
    if (const auto* st = refused.structured_json()) o.background_refusal = (*st)["refusal"]["code"].get<std::string>();
    click["delivery_mode"] = "foreground";
    auto clicked = co_await s.call("browser_click", click);
    o.trusted_text = describe(clicked);
    o.pressed = co_await s.eval("document.getElementById('b').getAttribute('aria-pressed')");
    Json cover = Json::object();
    cover["ref"] = s.ref("covered");
    cover["delivery_mode"] = "foreground";
    auto covered = co_await s.call("browser_click", cover);
    if (const auto* st = covered.structured_json()) o.covered_refusal = st->dump();
    std::string old_ref = s.ref("b");
    co_await s.snapshot();
    Json stale = Json::object();
    stale["ref"] = old_ref;
    stale["input_route"] = "dom_event";
    auto st = co_await s.call("browser_click", stale);
    o.stale_refusal = describe(st);
    Json dom = Json::object();
    dom["ref"] = s.ref("b");
    dom["input_route"] = "dom_event";
    auto d = co_await s.call("browser_click", dom);
    o.dom_text = describe(d);
    o.log = co_await s.eval("document.getElementById('log').textContent");
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_GE(out.refs, 10u);
  EXPECT_EQ(out.background_refusal, "browser_input_trust_unavailable");
  EXPECT_NE(out.trusted_text.find("clicked ("), std::string::npos) << out.trusted_text;
  EXPECT_NE(out.trusted_text.find("confirmed a target-state change"), std::string::npos) << out.trusted_text;
  EXPECT_EQ(out.pressed, "true");
  // A trusted click on a covered element is refused before anything is sent.
  EXPECT_NE(out.covered_refusal.find("\"hit_test\":\"covered\""), std::string::npos) << out.covered_refusal;
  EXPECT_NE(out.stale_refusal.find("browser_ref_stale"), std::string::npos) << out.stale_refusal;
  EXPECT_NE(out.dom_text.find("dispatched synthetic DOM click"), std::string::npos) << out.dom_text;
  // One trusted click and one synthetic click reached the page; the covered
  // button received nothing.
  EXPECT_EQ(out.log, "clicked;clicked;");
}

TEST_F(BrowserToolsTest, DialogsAreCapturedAndResolved) {
  struct Out {
    std::string failure;
    Json click;
    std::string blocked;
    Json inspect;
    std::string background;
    std::string stale_id;
    std::string accepted;
    Json confirm_log;
    Json prompt_log;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    Json click = Json::object();
    click["ref"] = s.ref("al");
    click["input_route"] = "dom_event";
    auto c = co_await s.call("browser_click", click);
    if (c.structured_json()) o.click = *c.structured_json();
    auto again = co_await s.call("browser_click", click);
    o.blocked = describe(again);
    Json inspect = Json::object();
    inspect["action"] = "inspect";
    auto i = co_await s.call("browser_dialog", inspect);
    if (i.structured_json()) o.inspect = *i.structured_json();
    std::string id = o.inspect.value("dialog_id", "");
    Json accept = Json::object();
    accept["action"] = "accept";
    accept["dialog_id"] = id;
    o.background = describe(co_await s.call("browser_dialog", accept));
    accept["delivery_mode"] = "foreground";
    accept["dialog_id"] = "dialog-999";
    o.stale_id = describe(co_await s.call("browser_dialog", accept));
    accept["dialog_id"] = id;
    o.accepted = describe(co_await s.call("browser_dialog", accept));

    // confirm dismissed, prompt accepted with text, each through a trusted click.
    for (const char* which : {"cf", "pr"}) {
      Json press = Json::object();
      press["ref"] = s.ref(which);
      press["delivery_mode"] = "foreground";
      auto pressed = co_await s.call("browser_click", press);
      const Json* st = pressed.structured_json();
      std::string dialog_id = st && st->contains("dialog") ? (*st)["dialog"]["dialog_id"].get<std::string>() : "";
      Json resolve = Json::object();
      resolve["action"] = std::string(which) == "cf" ? "dismiss" : "accept";
      resolve["dialog_id"] = dialog_id;
      resolve["delivery_mode"] = "foreground";
      if (std::string(which) == "pr") resolve["prompt_text"] = "h\xC3\xA9llo";
      auto resolved = co_await s.call("browser_dialog", resolve);
      if (resolved.error() || !resolved.structured_json() || (*resolved.structured_json())["status"] != "ok")
        o.failure = "resolve " + std::string(which) + ": " + describe(resolved) + " after " + describe(pressed);
    }
    co_await sleep_for(std::chrono::milliseconds(100));
    o.confirm_log = co_await s.eval("document.getElementById('log').textContent");
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  ASSERT_TRUE(out.click.contains("dialog")) << out.click.dump();
  EXPECT_EQ(out.click["dialog"]["kind"], "alert");
  EXPECT_NE(out.blocked.find("a alert dialog is already open"), std::string::npos) << out.blocked;
  EXPECT_EQ(out.inspect["present"], true);
  EXPECT_EQ(out.inspect["kind"], "alert");
  EXPECT_EQ(out.inspect["dialog_id"], out.click["dialog"]["dialog_id"]);
  EXPECT_NE(out.background.find("browser_input_trust_unavailable"), std::string::npos) << out.background;
  EXPECT_NE(out.stale_id.find("stale or belongs to another dialog"), std::string::npos) << out.stale_id;
  EXPECT_NE(out.accepted.find("accepted alert dialog"), std::string::npos) << out.accepted;
  EXPECT_EQ(out.confirm_log, "no;prompt=h\xC3\xA9llo;");
}

TEST_F(BrowserToolsTest, TypesSelectsAndNavigates) {
  struct Out {
    std::string failure;
    Json input_value, textarea_value, replaced_value, enter_result;
    std::string not_editable;
    Json by_label, by_value, select_value;
    std::string disabled, ambiguous, both;
    std::string navigated;
    std::string after_navigation;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    const std::string hello = "h\xC3\xA9llo";
    Json type = Json::object();
    type["ref"] = s.ref("t");
    type["text"] = hello;
    auto typed = co_await s.call("browser_type", type);
    if (typed.error()) o.failure = describe(typed);
    o.input_value = co_await s.eval("document.getElementById('t').value");
    type["ref"] = s.ref("ta");
    type["mode"] = "keystrokes";
    type["text"] = hello + "\n" + hello;
    auto keyed = co_await s.call("browser_type", type);
    if (keyed.error() || (keyed.structured_json() && (*keyed.structured_json())["status"] != "ok"))
      o.failure += describe(keyed);
    o.textarea_value = co_await s.eval("document.getElementById('ta').value");
    type["ref"] = s.ref("t");
    type["mode"] = "insert_text";
    type["replace"] = true;
    type["text"] = "new\n";
    auto replaced = co_await s.call("browser_type", type);
    if (replaced.structured_json()) o.enter_result = *replaced.structured_json();
    o.replaced_value = co_await s.eval("document.getElementById('t').value");
    Json not_editable = Json::object();
    not_editable["ref"] = s.ref("b");
    not_editable["text"] = "x";
    o.not_editable = describe(co_await s.call("browser_type", not_editable));

    Json select = Json::object();
    select["ref"] = s.ref("s");
    select["label"] = "Beta";
    auto l = co_await s.call("browser_select", select);
    if (l.structured_json()) o.by_label = *l.structured_json();
    select.erase("label");
    select["value"] = "a";
    auto v = co_await s.call("browser_select", select);
    if (v.structured_json()) o.by_value = *v.structured_json();
    o.select_value = co_await s.eval("document.getElementById('s').value");
    select["value"] = "c";
    o.disabled = describe(co_await s.call("browser_select", select));
    select["value"] = "zz";
    o.ambiguous = describe(co_await s.call("browser_select", select));
    select["label"] = "Beta";
    o.both = describe(co_await s.call("browser_select", select));

    std::string old = s.ref("b");
    Json nav = Json::object();
    nav["url"] = "about:blank";
    o.navigated = describe(co_await s.call("browser_navigate", nav));
    Json click = Json::object();
    click["ref"] = old;
    click["input_route"] = "dom_event";
    o.after_navigation = describe(co_await s.call("browser_click", click));
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_EQ(out.input_value, "h\xC3\xA9llo");
  EXPECT_EQ(out.textarea_value, "h\xC3\xA9llo\nh\xC3\xA9llo");
  EXPECT_EQ(out.replaced_value, "new");
  EXPECT_EQ(out.enter_result["enter_pressed"], true) << out.enter_result.dump();
  EXPECT_EQ(out.enter_result["replaced_chars"], 5);
  EXPECT_NE(out.not_editable.find("not a focused editable element"), std::string::npos) << out.not_editable;
  EXPECT_EQ(out.by_label["changed"], true);
  EXPECT_EQ(out.by_label["label"], "Beta");
  EXPECT_EQ(out.by_value["label"], "Alpha");
  EXPECT_EQ(out.select_value, "a");
  EXPECT_NE(out.disabled.find("the matching option is disabled"), std::string::npos) << out.disabled;
  EXPECT_NE(out.ambiguous.find("0 options match the requested value"), std::string::npos) << out.ambiguous;
  EXPECT_NE(out.both.find("pass exactly one of label or value"), std::string::npos) << out.both;
  EXPECT_NE(out.navigated.find("navigated"), std::string::npos) << out.navigated;
  EXPECT_NE(out.after_navigation.find("browser_ref_stale"), std::string::npos) << out.after_navigation;
}

TEST_F(BrowserToolsTest, UploadsPrivateCopiesAndDownloadsToTheGuidFile) {
  fs::path upload = dir_ / "upload.txt";
  std::ofstream(upload) << "upload h\xC3\xA9llo";
  fs::path link = dir_ / "link.txt";
  fs::create_symlink(upload, link);
  fs::path downloads = dir_ / "downloads";
  fs::create_directory(downloads);
  fs::path downloads_link = dir_ / "downloads-link";
  fs::create_symlink(downloads, downloads_link);
  struct Out {
    std::string failure;
    std::string assigned;
    Json read_back;
    Json file_name;
    std::string link_refused;
    std::string directory_refused;
    std::string not_file_input;
    std::string unapproved;
    std::string link_destination;
    Json download;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    Json files = Json::object();
    files["ref"] = s.ref("f");
    files["files"] = Json::array();
    files["files"].push_back(upload.string());
    o.assigned = describe(co_await s.call("browser_set_input_files", files));
    // The page reads the file later: it reads the driver's private copy.
    std::error_code ec;
    fs::remove(upload, ec);
    o.read_back = co_await s.eval("document.getElementById('f').files[0].text()");
    o.file_name = co_await s.eval("document.getElementById('f').files[0].name");
    files["files"][0] = link.string();
    o.link_refused = describe(co_await s.call("browser_set_input_files", files));
    files["files"][0] = (dir_ / "downloads").string();
    o.directory_refused = describe(co_await s.call("browser_set_input_files", files));
    files["ref"] = s.ref("t");
    files["files"][0] = (dir_ / "link.txt").string();
    fs::remove(link, ec);
    std::ofstream(link) << "plain";
    o.not_file_input = describe(co_await s.call("browser_set_input_files", files));

    Json dl = Json::object();
    dl["session"] = "s1";
    dl["ref"] = s.ref("dl");
    dl["destination_root"] = downloads.string();
    o.unapproved = describe(co_await s.call("browser_download", dl));
    dl["_kiv_browser_download_mcp_host_approved"] = true;
    dl["destination_root"] = downloads_link.string();
    o.link_destination = describe(co_await s.call("browser_download", dl));
    dl["destination_root"] = downloads.string();
    dl["timeout_ms"] = 20000;
    auto done = co_await s.call("browser_download", dl);
    if (done.structured_json()) o.download = *done.structured_json();
    else o.failure = describe(done);
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_NE(out.assigned.find("assigned 1 file(s)"), std::string::npos) << out.assigned;
  EXPECT_EQ(out.assigned.find(dir_.string()), std::string::npos) << "a local path was returned";
  EXPECT_EQ(out.read_back, "upload h\xC3\xA9llo");
  EXPECT_EQ(out.file_name, "upload.txt");
  EXPECT_NE(out.link_refused.find("not links or directories"), std::string::npos) << out.link_refused;
  EXPECT_NE(out.directory_refused.find("not links or directories"), std::string::npos) << out.directory_refused;
  EXPECT_NE(out.not_file_input.find("the live ref is not an input[type=file] element"), std::string::npos)
      << out.not_file_input;
  EXPECT_NE(out.unapproved.find("browser_consent_required"), std::string::npos) << out.unapproved;
  EXPECT_NE(out.link_destination.find("not a symlink"), std::string::npos) << out.link_destination;
  ASSERT_EQ(out.download.value("status", ""), "completed") << out.download.dump();
  std::string guid = out.download["download_id"].get<std::string>();
  EXPECT_EQ(out.download["bytes"], kPayload.size());
  std::ifstream saved(downloads / guid, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_EQ(content, kPayload);
  // Nothing else was left in the approved folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

TEST_F(BrowserToolsTest, PointerGesturesOnBothRoutesAndMotionPolicy) {
  struct Out {
    std::string failure;
    std::string background;
    std::string no_ref_dom;
    std::string hover, right, dbl;
    Json log;
    Json reduced, cleared;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    Json p = Json::object();
    p["action"] = "hover";
    p["ref"] = s.ref("hv");
    o.background = describe(co_await s.call("browser_pointer", p));
    p["delivery_mode"] = "foreground";
    o.hover = describe(co_await s.call("browser_pointer", p));
    p["action"] = "double_click";
    o.dbl = describe(co_await s.call("browser_pointer", p));
    p["action"] = "right_click";
    p["input_route"] = "dom_event";
    o.right = describe(co_await s.call("browser_pointer", p));
    p.erase("ref");
    p["x"] = 5;
    p["y"] = 5;
    o.no_ref_dom = describe(co_await s.call("browser_pointer", p));
    o.log = co_await s.eval("document.getElementById('log').textContent");

    Json m = Json::object();
    m["mode"] = "reduce";
    auto reduced = co_await s.call("browser_motion_policy", m);
    if (reduced.error()) o.failure = describe(reduced);
    o.reduced = co_await s.eval("matchMedia('(prefers-reduced-motion: reduce)').matches");
    m["mode"] = "default";
    auto cleared = co_await s.call("browser_motion_policy", m);
    if (cleared.error()) o.failure = describe(cleared);
    o.cleared = co_await s.eval("matchMedia('(prefers-reduced-motion: reduce)').matches");
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_NE(out.background.find("browser_input_trust_unavailable"), std::string::npos) << out.background;
  EXPECT_NE(out.hover.find("dispatched trusted hover"), std::string::npos) << out.hover;
  EXPECT_NE(out.dbl.find("dispatched trusted double_click"), std::string::npos) << out.dbl;
  EXPECT_NE(out.right.find("dispatched synthetic right_click"), std::string::npos) << out.right;
  EXPECT_NE(out.no_ref_dom.find("input_route=dom_event requires a ref"), std::string::npos) << out.no_ref_dom;
  // The trusted hover reached the page once, the double click and the
  // synthetic context menu each once.
  EXPECT_EQ(out.log, "over;dbl;ctx;");
  EXPECT_EQ(out.reduced, true);
  EXPECT_EQ(out.cleared, false);
}

// A real HTTP peer that answers one download slowly: the headers and half
// the body at once, the rest only when released, so a download stays in
// progress for as long as a test needs.
class SlowDownloadPeer {
 public:
  explicit SlowDownloadPeer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowDownloadPeer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  bool arrived() const { return arrived_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                       "filename=\"slow.bin\"\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    std::string first = head + body_.substr(0, body_.size() / 2);
    (void)::send(c, first.data(), first.size(), MSG_NOSIGNAL);
    arrived_ = true;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    std::string rest = body_.substr(body_.size() / 2);
    (void)::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> arrived_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

// While the call's own download is in progress, another tab of the same
// browser context and a page of another browser context each start one:
// the other tab's file is followed and removed from the approved folder,
// the other context keeps its own download setting, and only the call's
// own file stays.
TEST_F(BrowserToolsTest, OtherPagesDownloadsNeverStayInTheApprovedFolder) {
  const std::string slow_body(200000, 'z');
  SlowDownloadPeer peer(slow_body);
  fs::path downloads = dir_ / "approved";
  fs::path elsewhere = dir_ / "other-context";
  fs::create_directory(downloads);
  fs::create_directory(elsewhere);
  struct Out {
    std::string failure;
    Json download;
    std::string trigger;
    bool saw_other = false;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    const std::string add_link = "(() => { const a = document.createElement('a'); a.id = 'slow'; a.textContent = 'Slow "
                                 "file'; a.href = 'http://127.0.0.1:" +
                                 std::to_string(peer.port()) + "/slow.bin'; document.body.append(a); return true; })()";
    (void)co_await s.eval(add_link);
    if (!co_await s.snapshot()) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    // A page in the same (default) context and one in a context of its own.
    auto open_page = [&](const std::optional<std::string>& context) -> asio::awaitable<std::string> {
      Json p = json_member("url", page_url());
      if (context) p["browserContextId"] = *context;
      auto made = co_await send_cdp_command(s.connection, "Target.createTarget", p);
      if (!made.ok()) co_return std::string();
      auto attached = co_await attach_tab_target(s.connection, made.result()["targetId"].get<std::string>());
      if (!std::holds_alternative<std::string>(attached)) co_return std::string();
      co_return std::get<std::string>(attached);
    };
    const std::optional<std::string> default_context;
    const std::string same_context_page = co_await open_page(default_context);
    auto context = co_await send_cdp_command(s.connection, "Target.createBrowserContext", Json::object());
    if (!context.ok() || same_context_page.empty()) {
      o.failure = "extra pages: " + context.error;
      s.close();
      co_return o;
    }
    const std::string other_context = context.result()["browserContextId"].get<std::string>();
    const std::string other_context_page = co_await open_page(other_context);
    Json theirs = Json::object();
    theirs["behavior"] = "allowAndName";
    theirs["browserContextId"] = other_context;
    theirs["downloadPath"] = elsewhere.string();
    (void)co_await send_cdp_command(s.connection, "Browser.setDownloadBehavior", theirs);
    for (int i = 0; i < 100; ++i) {
      auto ready = co_await send_cdp_command(s.connection, "Runtime.evaluate",
                                             json_member("expression", "document.readyState === 'complete' && "
                                                                       "!!document.getElementById('dl')"),
                                             other_context_page);
      if (ready.ok() && ready.result()["result"].value("value", false)) break;
      co_await sleep_for(std::chrono::milliseconds(50));
    }

    bool trigger_done = false;
    auto trigger = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200 && !peer.arrived(); ++i) co_await sleep_for(std::chrono::milliseconds(25));
      if (!peer.arrived()) o.trigger = "the call's own download never reached the peer";
      Json click = json_member("expression", "document.getElementById('dl').click(), true");
      click["userGesture"] = true;
      for (const auto& page : {same_context_page, other_context_page}) {
        auto r = co_await send_cdp_command(s.connection, "Runtime.evaluate", click, page);
        if (!r.ok()) o.trigger += " click: " + r.error;
      }
      // Both small downloads finish long before this.
      for (int i = 0; i < 60 && !o.saw_other; ++i) {
        co_await sleep_for(std::chrono::milliseconds(50));
        o.saw_other = !fs::is_empty(elsewhere) &&
                      std::distance(fs::directory_iterator(downloads), fs::directory_iterator()) >= 2;
      }
      peer.release();
      trigger_done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, trigger(), asio::detached);
    Json dl = Json::object();
    dl["session"] = "s1";
    dl["ref"] = s.ref("slow");
    dl["destination_root"] = downloads.string();
    dl["timeout_ms"] = 20000;
    dl["_kiv_browser_download_mcp_host_approved"] = true;
    auto done = co_await s.call("browser_download", dl);
    if (done.structured_json()) o.download = *done.structured_json();
    else o.failure = describe(done);
    while (!trigger_done) co_await sleep_for(std::chrono::milliseconds(20));
    (void)co_await send_cdp_command(s.connection, "Target.disposeBrowserContext",
                                    json_member("browserContextId", other_context));
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_EQ(out.trigger, "");
  EXPECT_TRUE(out.saw_other) << "the other tab's download reached the approved folder while the call ran";
  ASSERT_EQ(out.download.value("status", ""), "completed") << out.download.dump();
  const std::string guid = out.download["download_id"].get<std::string>();
  EXPECT_EQ(out.download["bytes"], slow_body.size());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{guid}) << "only the call's own file stays in the approved folder";
  std::vector<std::string> theirs;
  for (const auto& e : fs::directory_iterator(elsewhere)) theirs.push_back(e.path().filename().string());
  ASSERT_EQ(theirs.size(), 1u) << "the other context kept its own download setting";
  EXPECT_EQ(fs::file_size(elsewhere / theirs[0]), kPayload.size());
}

TEST(BrowserFileTransferTest, DownloadIdsAndDestinationsAreCheckedWithoutFollowingLinks) {
  char tmpl[] = "/tmp/kiv-transfer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = fs::canonical(tmpl);
  fs::create_directory(root / "d");
  std::ofstream(root / "d" / "good") << "12345";
  std::ofstream(root / "outside") << "x";
  fs::create_symlink(root / "outside", root / "d" / "linked");
  fs::create_directory(root / "d" / "sub");
  std::ofstream(root / "d" / "sub" / "inner") << "x";
  struct Case {
    const char* guid;
    const char* error;
  };
  const Case cases[] = {
      {"good", nullptr},
      {"sub/inner", "the browser returned an invalid opaque download id"},
      {"../outside", "the browser returned an invalid opaque download id"},
      {"..", "the browser returned an invalid opaque download id"},
      {"", "the browser returned an invalid opaque download id"},
      {"linked", "the completed download is not a direct regular file"},
      {"sub", "the completed download is not a direct regular file"},
      {"missing", "the completed download could not be proven inside the approved directory"},
  };
  for (const auto& c : cases) {
    auto r = verify_completed_download(root / "d", c.guid);
    if (c.error == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.guid;
      EXPECT_EQ(std::get<std::uint64_t>(r), 5u);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.guid;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.guid;
    }
  }
  // The clean-up never deletes through a link.
  remove_partial_download(root / "d", "linked");
  EXPECT_TRUE(fs::exists(root / "outside"));
  remove_partial_download(root / "d", "good");
  EXPECT_FALSE(fs::exists(root / "d" / "good"));

  fs::create_directory_symlink(root / "d", root / "dlink");
  struct Dest {
    std::string path;
    const char* error;
  };
  const Dest dests[] = {
      {(root / "d").string(), nullptr},
      {(root / "d").string() + "/", nullptr},
      {"relative/d", "destination_root must be absolute"},
      {(root / "dlink").string(), "destination_root must name the directory directly, not a symlink"},
      {(root / "outside").string(), "destination_root must be an existing directory"},
      {(root / "none").string(), "destination_root must be an existing directory"},
      {(root / "d" / ".." / "d").string(), "destination_root must already be in canonical form"},
  };
  for (const auto& d : dests) {
    auto r = check_destination_root(d.path);
    if (d.error == nullptr) {
      EXPECT_TRUE(std::holds_alternative<fs::path>(r)) << d.path;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << d.path;
      EXPECT_EQ(std::get<std::string>(r), d.error) << d.path;
    }
  }
  EXPECT_EQ(format_wait_duration(std::chrono::milliseconds(30000)), "30 seconds");
  EXPECT_EQ(format_wait_duration(std::chrono::milliseconds(1500)), "1500 ms");
  fs::remove_all(root);
}

TEST(BrowserToolRegistryTest, ElevenToolsInOrderWithTheirHints) {
  const auto& all = driver_tool_registration_order();
  const auto& order = browser_tool_order();
  ASSERT_EQ(order.size(), 11u);
  auto first = std::find(all.begin(), all.end(), order[0]);
  ASSERT_NE(first, all.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_LT(static_cast<std::size_t>(first - all.begin()) + i, all.size());
    EXPECT_EQ(*(first + static_cast<std::ptrdiff_t>(i)), order[i]);
  }
  auto ctx = std::make_shared<PlatformToolContext>();
  for (auto name : order) {
    auto tool = make_browser_tool(name, ctx);
    if (name == "browser_prepare") {
      EXPECT_EQ(tool, nullptr);  // built by the browser preparation code
      continue;
    }
    ASSERT_NE(tool, nullptr) << name;
    const auto& d = tool->definition();
    EXPECT_EQ(d.name, name);
    EXPECT_EQ(d.read_only, name == "get_browser_state") << name;
    EXPECT_EQ(d.destructive, name == "browser_download") << name;
    EXPECT_EQ(d.idempotent, name == "get_browser_state" || name == "browser_motion_policy") << name;
    EXPECT_EQ(d.open_world, name != "get_browser_state") << name;
    const Json& schema = d.input_schema.get();
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], !(name == "browser_select" || name == "browser_motion_policy")) << name;
  }
  // Every tool shares one engine per context, and a session's end drops
  // its bindings.
  auto engine = browser_engine_of(*ctx);
  EXPECT_EQ(engine.get(), browser_engine_of(*ctx).get());
  BrowserBinding b;
  b.owner = "ending";
  std::string id = engine->insert_browser_binding(b);
  EXPECT_TRUE(std::holds_alternative<BrowserBinding>(engine->lookup_browser_binding("ending", id)));
  EXPECT_EQ(id.size(), 39u);
  end_browser_session(*ctx, "ending");
  EXPECT_TRUE(refusal_of(engine->lookup_browser_binding("ending", id)));
}

TEST(BrowserPageRefTest, ParsesOnlyTheRefNamespace) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t snapshot;
    std::uint32_t index;
  };
  const Case cases[] = {
      {"p12:3", true, 12, 3},          {"p007:01", true, 7, 1},    {"p1:4294967295", true, 1, 4294967295u},
      {"p12:+3", false, 0, 0},         {"p+12:3", false, 0, 0},    {"p12:", false, 0, 0},
      {"p:3", false, 0, 0},            {"p12", false, 0, 0},       {"12:3", false, 0, 0},
      {"P12:3", false, 0, 0},          {"p12:3:4", false, 0, 0},   {"p 12:3", false, 0, 0},
      {"p18446744073709551616:1", false, 0, 0},                    {"p1:4294967296", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_page_ref(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->snapshot, c.snapshot) << c.text;
      EXPECT_EQ(r->index, c.index) << c.text;
    }
  }
  BrowserEngine engine;
  auto bad = engine.resolve_page_ref("s", "bt-unknown", "tab-x", "P1:1");
  ASSERT_TRUE(refusal_of(bad));
  EXPECT_EQ(refusal_of(bad)->code, BrowserRefusalCode::browser_ref_stale);
  auto unknown = engine.resolve_page_ref("s", "bt-unknown", "tab-x", "p1:1");
  ASSERT_TRUE(refusal_of(unknown));
  EXPECT_EQ(refusal_of(unknown)->code, BrowserRefusalCode::browser_binding_stale);
}

TEST(BrowserStateArgumentsTest, ArgumentErrorsComeBeforeAnyBrowserWork) {
  auto ctx = std::make_shared<PlatformToolContext>();
  auto tool = make_browser_tool("get_browser_state", ctx);
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({"include_screenshot":null})", "Field include_screenshot has wrong type: expected boolean"},
      {R"({"include_snapshot":null,"target_id":1})", "Missing required integer field: pid"},
      {R"({"pid":1,"include_screenshot":true,"include_snapshot":false})",
       "get_browser_state: include_screenshot requires snapshot mode"},
      {R"({"pid":1,"window_id":-1,"session":"s"})", "Missing required integer field: window_id"},
      {R"({"pid":1,"window_id":2,"session":"default"})", "session-scoped capabilities"},
      {R"({"pid":1,"window_id":2})", "session-scoped capabilities"},
      {R"({"target_id":"bt-x","session":"s"})", "refused (browser_tab_required)"},
      {R"({"target_id":"bt-x","tab_id":"tab-y","session":"s","snapshot_format":"x"})",
       "snapshot_format must be \"dom_refs_v1\" or \"semantic_v2\", got \"x\""},
      {R"({"target_id":"bt-x","tab_id":"tab-y","session":"s"})", "refused (browser_binding_stale)"},
  };
  for (const auto& c : cases) {
    auto r = run_io([&]() -> asio::awaitable<ToolResult> {
      CallContext cc;
      auto out = co_await tool->call(J(c.args), cc);
      co_return out;
    });
    EXPECT_NE(describe(r).find(c.text), std::string::npos) << c.args << " -> " << describe(r);
  }
}


// Only a browser the session prepared, still alive, covers a class by
// itself; the same binding once the browser is no longer a prepared one
// (as a person's browser never is) covers nothing, so consent is asked.
TEST_F(BrowserToolsTest, OnlyAPreparedBrowserCoversTheToolsOwnClasses) {
  struct Case {
    std::string tool;
    std::string capability;
    bool prepared;
  };
  const std::vector<Case> cases = {
      {"get_browser_state", "private_observation", true},
      {"get_browser_state", "browser_bound_input", false},
      {"browser_click", "browser_bound_input", true},
      {"browser_click", "private_observation", false},
      {"browser_navigate", "browser_bound_input", true},
      {"browser_pointer", "browser_bound_input", true},
      {"browser_dialog", "browser_consequential_action", true},
      {"browser_dialog", "private_observation", true},
      {"browser_dialog", "browser_bound_input", false},
      {"browser_set_input_files", "file_transfer_and_output", false},
      {"browser_download", "file_transfer_and_output", false},
  };
  struct Out {
    std::string failure;
    std::vector<bool> prepared, unprepared;
    bool other_session = true;
    bool download_identity = true;
    std::string download_reproof;
    std::vector<std::string> stage_prepared, stage_unprepared;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    // Arguments are named before each co_await (g++ 12 destroys temporaries
    // of a co_await expression twice).
    auto covers = [&](const Case& c, const std::string& session) -> asio::awaitable<bool> {
      auto t = make_browser_tool(c.tool, s.context);
      Json args = Json{{"session", session}, {"target_id", s.target_id}, {"tab_id", s.tab_id}};
      const bool covered = co_await t->covers_capability(c.capability, args);
      co_return covered;
    };
    // The consent stage of a call: how many consents it asked (none when the
    // tool's own binding covers the class), or a refusal's text.
    auto stage = [&](const std::string& tool, std::string_view capability) -> asio::awaitable<std::string> {
      auto consent = std::make_shared<gate_testing::ConsentRecorder>();
      DriverCore core;
      core.consent = consent;
      CallState state;
      state.core = &core;
      state.context.core = &core;
      state.authorization = std::make_shared<AuthorizationContext>();
      auto t = make_browser_tool(tool, s.context);
      state.tool = t.get();
      state.name = tool;
      state.args = Json{{"session", "s1"}, {"target_id", s.target_id}, {"tab_id", s.tab_id}};
      state.consent_args = state.args;
      state.classes = {capability};
      auto refused = co_await run_capability_stages(state);
      if (refused) co_return "refused " + describe(*refused);
      std::string out = "asked " + std::to_string(consent->asked.size());
      for (const auto& a : consent->asked) out += " " + a.capability + " " + a.resource.value("kind", "");
      co_return out;
    };
    const std::string own = "s1", other = "someone-else", click = "browser_click", dialog = "browser_dialog";
    for (const auto& c : cases) o.prepared.push_back(co_await covers(c, own));
    o.stage_prepared.push_back(co_await stage(click, "browser_bound_input"));
    o.stage_prepared.push_back(co_await stage(dialog, "browser_consequential_action"));
    o.other_session = co_await covers(cases[2], other);
    {
      auto t = make_browser_tool("browser_download", s.context);
      Json args = Json{{"session", "s1"}, {"target_id", s.target_id}, {"tab_id", s.tab_id}};
      auto id = co_await t->protected_resource_identity("file_transfer_and_output", args);
      o.download_identity = id.identity.has_value() || id.error.has_value();
      const Json approved = Json::object();
      auto reproved = co_await t->reprove_protected_resource("file_transfer_and_output", args, approved);
      o.download_reproof = reproved ? reproved->message : "proven";
    }
    // The binding stays; the browser is no longer one this session prepared.
    s.engine->forget_prepared_browser(browser_.pid());
    for (const auto& c : cases) o.unprepared.push_back(co_await covers(c, own));
    o.stage_unprepared.push_back(co_await stage(click, "browser_bound_input"));
    o.stage_unprepared.push_back(co_await stage(dialog, "browser_consequential_action"));
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  ASSERT_EQ(out.prepared.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.prepared[i], cases[i].prepared) << cases[i].tool << " / " << cases[i].capability;
    EXPECT_FALSE(out.unprepared[i]) << cases[i].tool << " / " << cases[i].capability
                                    << " must not pass as covered by a binding alone";
  }
  EXPECT_FALSE(out.other_session) << "another session's label does not cover this session's browser";
  EXPECT_FALSE(out.download_identity) << "the download tool names no tab identity of its own";
  EXPECT_EQ(out.download_reproof, "the protected resource identity cannot be re-proven");
  EXPECT_EQ(out.stage_prepared, (std::vector<std::string>{"asked 0", "asked 0"}));
  // Once the browser is no longer one this session prepared, its binding
  // does not pass: the tab's identity cannot be proven for a consent.
  ASSERT_EQ(out.stage_unprepared.size(), 2u);
  for (const auto& stage : out.stage_unprepared)
    EXPECT_EQ(stage.rfind("refused the driver-owned browser lifecycle ended", 0), 0u) << stage;
}

TEST_F(BrowserToolsTest, TabIdentityNamesTheTabItsOriginAndTheAction) {
  struct Out {
    std::string failure;
    Json click;
    Json click_again;
    Json navigate;
    Json navigate_about;
    Json dialog;
    Json data_page;
    std::string empty_session;
    std::string bad_destination;
    std::string missing_destination;
    bool covered_by_fraction_pid = false;
    bool covered_other_session = true;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    s.engine_pid = browser_.pid();
    if (!co_await s.open(browser_, page_url())) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    auto identity = [&](std::string tool, Json args) -> asio::awaitable<Json> {
      auto t = make_browser_tool(tool, s.context);
      if (!args.contains("session")) args["session"] = "s1";
      args["target_id"] = s.target_id;
      args["tab_id"] = s.tab_id;
      const std::string cls = tool == "browser_dialog" ? "browser_consequential_action" : "browser_bound_input";
      auto r = co_await t->protected_resource_identity(cls, args);
      if (r.identity) co_return r.identity->get();
      if (r.error) co_return Json("error: " + r.error->message);
      co_return Json("no identity");
    };
    // Each call's arguments are named before the co_await (g++ 12 destroys
    // temporaries of a co_await expression twice).
    const std::string click = "browser_click", navigate = "browser_navigate", dialog = "browser_dialog";
    const Json none = Json::object();
    const Json web = Json{{"url", "http://Example.COM:8080/a/b?q=1#f"}};
    const Json about = Json{{"url", "ABOUT:Blank"}};
    const Json bad = Json{{"url", "http://exa mple.com:99999/"}};
    const Json answer = Json{{"dialog_id", 7}, {"action", "accept"}, {"prompt_text", "secret words"}};
    const Json empty_session = Json{{"session", ""}};
    o.click = co_await identity(click, none);
    o.click_again = co_await identity(click, none);
    o.navigate = co_await identity(navigate, web);
    o.navigate_about = co_await identity(navigate, about);
    o.bad_destination = (co_await identity(navigate, bad)).dump();
    o.missing_destination = (co_await identity(navigate, none)).dump();
    o.dialog = co_await identity(dialog, answer);
    o.empty_session = (co_await identity(click, empty_session)).dump();

    Json args = Json{{"session", "s1"}, {"pid", 1.5}, {"target_id", s.target_id}};
    o.covered_by_fraction_pid = co_await find_tool_browser_binding(*s.engine, args);
    args["session"] = "someone-else";
    o.covered_other_session = co_await find_tool_browser_binding(*s.engine, args);

    // A browser-initiated navigation (pages may not open data: URLs).
    const Json go_data = json_member("url", "data:text/html,<title>d</title>");
    const std::string protocol = "location.protocol";
    (void)co_await send_cdp_command(s.connection, "Page.navigate", go_data, s.page_session);
    for (int i = 0; i < 50; ++i) {
      co_await sleep_for(std::chrono::milliseconds(50));
      if (co_await s.eval(protocol) == "data:") break;
    }
    o.data_page = co_await identity(click, none);
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  ASSERT_TRUE(out.click.is_object()) << out.click.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.click.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "target_id", "tab_id", "pid", "process_fingerprint",
                                            "binding_generation", "cdp_target_id", "tab_generation", "live_origin",
                                            "requested_origin", "action_class"}));
  EXPECT_EQ(out.click["kind"], "authenticated_browser_tab");
  EXPECT_EQ(out.click["pid"], browser_.pid());
  EXPECT_EQ(out.click["live_origin"], "http://127.0.0.1:" + std::to_string(pages_.port()));
  EXPECT_TRUE(out.click["requested_origin"].is_null());
  EXPECT_EQ(out.click["action_class"], "page_input");
  EXPECT_EQ(out.click, out.click_again) << "the same tab proves the same identity";

  ASSERT_TRUE(out.navigate.is_object()) << out.navigate.dump();
  EXPECT_EQ(out.navigate["requested_origin"], "http://example.com:8080");
  EXPECT_EQ(out.navigate["action_class"], "navigation");
  EXPECT_NE(out.navigate, out.click) << "an approval for a click is not one for a navigation";
  EXPECT_EQ(out.navigate_about["requested_origin"], "about:");
  EXPECT_NE(out.bad_destination.find("the destination URL is invalid"), std::string::npos) << out.bad_destination;
  EXPECT_NE(out.missing_destination.find("browser_navigate requires a destination URL"), std::string::npos);

  ASSERT_TRUE(out.dialog.is_object()) << out.dialog.dump();
  EXPECT_EQ(out.dialog["action_class"], "page_dialog_resolution");
  EXPECT_EQ(out.dialog["dialog_id"], 7);
  EXPECT_EQ(out.dialog["dialog_action"], "accept");
  EXPECT_EQ(out.dialog["delivery_mode"], "background");
  EXPECT_EQ(out.dialog["prompt_text_present"], true);
  EXPECT_EQ(out.dialog.dump().find("secret words"), std::string::npos) << "the prompt text never enters the identity";

  EXPECT_NE(out.empty_session.find("the browser operation requires an explicit session"), std::string::npos)
      << out.empty_session;
  EXPECT_TRUE(out.covered_by_fraction_pid) << "a fractional pid falls back to the target's binding";
  EXPECT_FALSE(out.covered_other_session);

  ASSERT_TRUE(out.data_page.is_object()) << out.data_page.dump();
  const std::string data_origin = out.data_page["live_origin"];
  EXPECT_EQ(data_origin.rfind("data:sha256:", 0), 0u) << data_origin;
  EXPECT_EQ(data_origin.size(), std::string("data:sha256:").size() + 64);
}

TEST(BrowserTabIdentity, LiveOriginsOfUrls) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"about:blank", "about:blank"},
      {" \xC2\xA0" "about:blank\n", "about:blank"},
      {"http://Example.COM:80/p?q", "http://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"file:///etc/hosts", "file:sha256:"},
      {"data:text/plain,hi", "data:sha256:"},
      {"not a url", "error: the live top-level browser URL is invalid"},
      {"http://", "error: the live top-level browser URL is invalid"},
  };
  for (const auto& c : cases) {
    auto r = live_origin_of_url(c.url);
    std::string got = std::holds_alternative<std::string>(r) ? std::get<std::string>(r)
                                                             : "error: " + std::get<BrowserToolError>(r).message;
    if (c.expected.find(":sha256:") != std::string::npos) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.url << " -> " << got;
      EXPECT_EQ(got.size(), c.expected.size() + 64) << c.url;
    } else {
      EXPECT_EQ(got, c.expected) << c.url;
    }
  }
  auto bad = live_origin_of_url("not a url");
  ASSERT_TRUE(std::holds_alternative<BrowserToolError>(bad));
  EXPECT_EQ(std::get<BrowserToolError>(bad).code, BrowserRefusalCode::browser_wrong_target_refused);
  // Two data: pages hash to different origins.
  EXPECT_NE(std::get<std::string>(live_origin_of_url("data:,a")), std::get<std::string>(live_origin_of_url("data:,b")));
}

}  // namespace
}  // namespace kiv::core
