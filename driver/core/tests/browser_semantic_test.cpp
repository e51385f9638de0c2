// The semantic snapshot against Debian's Chromium, headless, on fixture
// pages served by a local HTTP server: visibility classes, declared
// actions, scopes, queries, continuations, acting on the refs it returns,
// pointer drags and scrolls, and tab screenshots with clips and scaling.
// The bounded document fetch runs against a scripted DevTools peer.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_snapshot.hpp"
#include "kiv/core/browser/semantic_snapshot.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
namespace asio = boost::asio;

const char* kSemanticPage = R"HTML(<!doctype html><html><head><title>Semantic fixture</title></head>
<body style="margin:8px">
<h1>Semantic heading</h1>
<button id="go" onclick="log('go')">Go now</button>
<button id="off" disabled>Switched off</button>
<button id="hid" style="display:none">Display none</button>
<div hidden><button>Inside hidden</button></div>
<input id="name" placeholder="Your name">
<a id="link" href="#here">Jump link</a>
<nav aria-label="Menu"><a href="#one">Menu one</a> <a href="#two">Menu two</a></nav>
<div style="position:relative;height:40px"><button id="covered">Covered button</button><div style="position:absolute;left:0;top:0;width:400px;height:40px;background:red"></div></div>
<div id="box" style="width:200px;height:60px;overflow-y:auto"><div style="height:400px">Tall content</div></div>
<div id="src" tabindex="0" aria-label="Drag source" style="width:80px;height:30px;background:#ccc" onmousedown="log('down')" ondragstart="log('dragstart')">Drag source</div>
<div id="dst" tabindex="0" aria-label="Drop target" style="width:80px;height:30px;background:#aaa" onmouseup="log('up-dst')" ondrop="log('drop')">Drop target</div>
<iframe id="fr" style="width:300px;height:60px" srcdoc="<button>Framed button</button>"></iframe>
<div style="height:3000px"></div>
<button id="far">Far away</button>
<p id="log"></p>
<script>function log(t) { document.getElementById('log').textContent += t + ';'; }</script>
</body></html>)HTML";

std::string long_page() {
  std::string page = "<!doctype html><html><head><title>Long page</title></head><body>";
  for (int i = 0; i < 420; ++i) page += "<button>Row " + std::to_string(i) + "</button>";
  return page + "</body></html>";
}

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

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// One session's tools over one engine, bound to the browser's first tab.
struct Session {
  std::shared_ptr<PlatformToolContext> context = std::make_shared<PlatformToolContext>();
  std::shared_ptr<BrowserEngine> engine;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  CdpConnection::Handle connection;
  std::string target_id, tab_id, page_session;
  std::int64_t pid = 0;
  std::string failure;

  asio::awaitable<ToolResult> call(std::string_view tool, Json args) {
    auto t = make_browser_tool(tool, context);
    args["session"] = "s1";
    if (!args.contains("target_id")) args["target_id"] = target_id;
    if (!args.contains("tab_id")) args["tab_id"] = tab_id;
    CallContext ctx;
    auto r = co_await t->call(args, ctx);
    co_return r;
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

  // A semantic snapshot's structured result, or null with the failure kept.
  asio::awaitable<Json> semantic(Json extra = Json::object()) {
    extra["snapshot_format"] = "semantic_v2";
    auto r = co_await call("get_browser_state", extra);
    if (r.error() || !r.structured_json() || (*r.structured_json())["status"] != "ok") {
      failure = "semantic: " + describe(r);
      co_return Json();
    }
    co_return *r.structured_json();
  }

  asio::awaitable<bool> open(const kiv::testing::Chromium& browser, const std::string& url, const std::string& title) {
    pid = browser.pid();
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
    auto attached = co_await attach_tab_target(connection, pages[0].target_id);
    page_session = std::get<std::string>(attached);
    (void)co_await send_cdp_command(connection, "Page.navigate", json_member("url", url), page_session);
    for (int i = 0; i < 100; ++i) {
      co_await sleep_for(std::chrono::milliseconds(50));
      auto ready = co_await eval("document.readyState === 'complete' && document.title");
      if (ready == title) break;
    }
    listed = co_await list_page_targets(connection);
    auto& now = std::get<std::vector<PageTarget>>(listed);
    windows->proof.title = now[0].title + " - Chromium";
    windows->proof.bounds = now[0].bounds;
    PreparedBrowser prepared;
    prepared.pid = pid;
    prepared.connection = connection;
    engine->register_prepared_browser(prepared);
    Json bind = Json::object();
    bind["pid"] = pid;
    bind["window_id"] = 7;
    bind["session"] = "s1";
    auto t = make_browser_tool("get_browser_state", context);
    CallContext ctx;
    auto bound = co_await t->call(bind, ctx);
    if (bound.error() || !bound.structured_json()) {
      failure = "bind: " + describe(bound);
      co_return false;
    }
    target_id = (*bound.structured_json())["target_id"].get<std::string>();
    tab_id = (*bound.structured_json())["tabs"][0]["tab_id"].get<std::string>();
    co_return true;
  }

  void close() {
    if (engine) {
      engine->forget_prepared_browser(pid);
      engine->remove_owner("s1");
    }
    connection.reset();
    context.reset();
    engine.reset();
  }
};

// The entry of `refs` (action or content refs) whose name is `name`.
const Json* find_named(const Json& snapshot, std::string_view name) {
  for (const char* list : {"refs", "content_refs"}) {
    for (const auto& r : snapshot[list])
      if (r["name"].is_string() && r["name"].get<std::string>() == name) return &r;
  }
  return nullptr;
}

std::string ref_of(const Json& snapshot, std::string_view name) {
  const Json* r = find_named(snapshot, name);
  return r ? (*r)["ref"].get<std::string>() : std::string("p0:0");
}

class SemanticChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.serve("/semantic.html", "text/html", kSemanticPage);
    pages_.serve("/long.html", "text/html", long_page());
    std::string error;
    ASSERT_TRUE(browser_.start({}, &error)) << error;
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(pages_.port()) + path; }

  kiv::testing::FakeDevtools pages_{nullptr};
  kiv::testing::Chromium browser_;
};

TEST_F(SemanticChromiumTest, ClassifiesElementsOfAFixturePage) {
  struct Out {
    std::string failure;
    Json snap, query, scoped;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    if (!co_await s.open(browser_, url("/semantic.html"), "Semantic fixture")) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    o.snap = co_await s.semantic();
    if (!o.snap.is_null()) {
      Json q = Json::object();
      q["query"] = "far away";
      o.query = co_await s.semantic(q);
    }
    if (!o.query.is_null()) {
      // The query's snapshot replaced the first one: the menu's ref comes
      // from a fresh snapshot.
      auto again = co_await s.semantic();
      Json sc = Json::object();
      sc["scope_ref"] = ref_of(again, "Menu");
      o.scoped = co_await s.semantic(sc);
    }
    o.failure = s.failure;
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  const Json& s = out.snap;
  EXPECT_EQ(s["snapshot"]["format"], "semantic_v2");
  EXPECT_EQ(s["snapshot"]["scope"], "viewport");
  EXPECT_EQ(s["snapshot"]["node_budget"], 300);
  EXPECT_EQ(s["snapshot"]["continuation"], nullptr);
  EXPECT_EQ(s["snapshot"]["hint"], nullptr);
  EXPECT_EQ(s["page"]["title"], "Semantic fixture");
  EXPECT_EQ(s["oopif"]["status"], "attached");
  EXPECT_GE(s["snapshot"]["omitted"]["css_hidden"].get<int>(), 2) << s.dump();
  EXPECT_GE(s["snapshot"]["omitted"]["page_occluded"].get<int>(), 1) << s.dump();

  struct Expect {
    const char* name;
    const char* list;  // "refs" for action refs
    std::vector<std::string> actions;
    const char* visibility;
    const char* frame;
  } expected[] = {
      {"Go now", "refs", {"click", "pointer"}, "in_viewport", "main"},
      {"Switched off", "content_refs", {}, "in_viewport", "main"},
      {"Your name", "refs", {"type", "pointer"}, "in_viewport", "main"},
      {"Jump link", "refs", {"click", "pointer"}, "in_viewport", "main"},
      {"Drag source", "refs", {"click", "pointer"}, "in_viewport", "main"},
      {"Framed button", "refs", {"click", "pointer"}, "in_viewport", "iframe"},
      {"Far away", "refs", {"click", "pointer"}, "offscreen", "main"},
  };
  for (const auto& e : expected) {
    const Json* r = find_named(s, e.name);
    ASSERT_NE(r, nullptr) << e.name << " missing from " << s.dump();
    bool in_list = false;
    for (const auto& x : s[e.list]) in_list = in_list || x["ref"] == (*r)["ref"];
    EXPECT_TRUE(in_list) << e.name;
    std::vector<std::string> actions;
    for (const auto& a : (*r)["actions"]) actions.push_back(a.get<std::string>());
    EXPECT_EQ(actions, e.actions) << e.name;
    EXPECT_EQ((*r)["visibility"], e.visibility) << e.name;
    EXPECT_EQ((*r)["frame"], e.frame) << e.name;
  }
  EXPECT_EQ((*find_named(s, "Switched off"))["states"]["disabled"], true);
  for (const char* hidden : {"Display none", "Inside hidden", "Covered button"})
    EXPECT_EQ(find_named(s, hidden), nullptr) << hidden;
  bool scroll_only = false;
  for (const auto& r : s["refs"]) scroll_only = scroll_only || r["actions"] == Json::array({"scroll"});
  EXPECT_TRUE(scroll_only) << "the overflow box declares scroll alone";
  EXPECT_NE(s["outline"].get<std::string>().find("- button \"Go now\""), std::string::npos) << s["outline"];

  ASSERT_FALSE(out.query.is_null());
  EXPECT_EQ(out.query["snapshot"]["scope"], "query");
  ASSERT_EQ(out.query["refs"].size(), 1u) << out.query.dump();
  EXPECT_EQ(out.query["refs"][0]["name"], "Far away");
  // Snapshot numbers follow the process-wide counter.
  auto number = [](const Json& j) { return std::stoull(j["snapshot"]["id"].get<std::string>().substr(1)); };
  EXPECT_EQ(number(out.query), number(s) + 1);

  ASSERT_FALSE(out.scoped.is_null());
  EXPECT_EQ(out.scoped["snapshot"]["scope"], "subtree");
  std::vector<std::string> scoped;
  for (const auto& r : out.scoped["refs"]) scoped.push_back(r["name"].get<std::string>());
  EXPECT_EQ(scoped, (std::vector<std::string>{"Menu one", "Menu two"}));
}

TEST_F(SemanticChromiumTest, ActsOnlyByDeclaredActionsAndDeliversDragsAndScrolls) {
  struct Out {
    std::string failure;
    std::string hover_content, click, click_content, type_link, drag_dom, scroll_box, drag_trusted, scroll_trusted;
    Json log, box_top, stale;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    if (!co_await s.open(browser_, url("/semantic.html"), "Semantic fixture")) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    Json snap = co_await s.semantic();
    if (snap.is_null()) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    std::string box;
    for (const auto& r : snap["refs"])
      if (r["actions"] == Json::array({"scroll"})) box = r["ref"].get<std::string>();

    Json p = Json::object();
    p["action"] = "hover";
    p["ref"] = ref_of(snap, "Switched off");
    p["input_route"] = "dom_event";
    o.hover_content = describe(co_await s.call("browser_pointer", p));

    Json c = Json::object();
    c["ref"] = ref_of(snap, "Go now");
    c["delivery_mode"] = "foreground";
    o.click = describe(co_await s.call("browser_click", c));
    c["ref"] = ref_of(snap, "Semantic heading");
    o.click_content = describe(co_await s.call("browser_click", c));
    Json t = Json::object();
    t["ref"] = ref_of(snap, "Jump link");
    t["text"] = "x";
    o.type_link = describe(co_await s.call("browser_type", t));

    Json d = Json::object();
    d["action"] = "drag";
    d["ref"] = ref_of(snap, "Drag source");
    d["destination_ref"] = ref_of(snap, "Drop target");
    d["input_route"] = "dom_event";
    o.drag_dom = describe(co_await s.call("browser_pointer", d));
    d.erase("input_route");
    d["delivery_mode"] = "foreground";
    o.drag_trusted = describe(co_await s.call("browser_pointer", d));

    Json sc = Json::object();
    sc["action"] = "scroll";
    sc["ref"] = box;
    sc["delta_y"] = 120;
    sc["input_route"] = "dom_event";
    o.scroll_box = describe(co_await s.call("browser_pointer", sc));
    o.box_top = co_await s.eval("document.getElementById('box').scrollTop");
    sc.erase("input_route");
    sc.erase("ref");
    sc["x"] = 400;
    sc["y"] = 300;
    sc["delta_y"] = 500;
    sc["delivery_mode"] = "foreground";
    o.scroll_trusted = describe(co_await s.call("browser_pointer", sc));
    for (int i = 0; i < 20; ++i) {
      auto y = co_await s.eval("window.scrollY");
      if (y.is_number() && y.get<double>() > 0) break;
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    o.log = co_await s.eval("document.getElementById('log').textContent + '|' + (window.scrollY > 0)");

    // A fresh snapshot makes the earlier refs stale.
    (void)co_await s.semantic();
    Json h = Json::object();
    h["action"] = "hover";
    h["ref"] = ref_of(snap, "Go now");
    h["input_route"] = "dom_event";
    auto stale = co_await s.call("browser_pointer", h);
    if (stale.structured_json()) o.stale = (*stale.structured_json())["refusal"]["code"];
    o.failure = s.failure;
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  EXPECT_NE(out.hover_content.find("does not declare the pointer action"), std::string::npos) << out.hover_content;
  EXPECT_EQ(out.click.find("refused"), std::string::npos) << out.click;
  EXPECT_NE(out.click_content.find("does not declare the click action"), std::string::npos) << out.click_content;
  EXPECT_NE(out.type_link.find("does not declare the type action"), std::string::npos) << out.type_link;
  EXPECT_NE(out.drag_dom.find("dispatched synthetic drag"), std::string::npos) << out.drag_dom;
  EXPECT_NE(out.drag_trusted.find("dispatched trusted drag"), std::string::npos) << out.drag_trusted;
  EXPECT_NE(out.scroll_box.find("dispatched synthetic scroll"), std::string::npos) << out.scroll_box;
  EXPECT_NE(out.scroll_trusted.find("dispatched trusted scroll"), std::string::npos) << out.scroll_trusted;
  EXPECT_EQ(out.box_top, 120);
  // The click, the synthetic drag (mousedown, dragstart, drop, mouseup on
  // the target), the trusted drag (a real press on the source, a release
  // on the target), and the trusted wheel moved the page.
  EXPECT_EQ(out.log, "go;down;dragstart;drop;up-dst;down;up-dst;|true");
  EXPECT_EQ(out.stale, "browser_ref_stale");
}

TEST_F(SemanticChromiumTest, LongPagesAreCutByTheBudgetAndContinued) {
  struct Out {
    std::string failure;
    Json first, second, reused, mixed, navigated;
    std::string early_ref_hover, after_navigation;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    if (!co_await s.open(browser_, url("/long.html"), "Long page")) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    o.first = co_await s.semantic();
    if (!o.first.is_null() && o.first["snapshot"]["continuation"].is_string()) {
      Json c = Json::object();
      c["continuation"] = o.first["snapshot"]["continuation"];
      o.second = co_await s.semantic(c);
      // Argument objects are named before the co_await (g++ 12 mishandles
      // braced temporaries inside it).
      Json reuse = c;
      reuse["snapshot_format"] = "semantic_v2";
      auto again = co_await s.call("get_browser_state", reuse);
      if (again.structured_json()) o.reused = *again.structured_json();
      Json mixed_args = reuse;
      mixed_args["query"] = "row";
      auto mixed = co_await s.call("get_browser_state", mixed_args);
      if (mixed.structured_json()) o.mixed = *mixed.structured_json();
      Json h = Json::object();
      h["action"] = "hover";
      h["ref"] = o.first["refs"][0]["ref"];
      h["input_route"] = "dom_event";
      o.early_ref_hover = describe(co_await s.call("browser_pointer", h));

      // A fresh snapshot, then the page reloads (a new loader): its
      // continuation is refused and every ref of the tab is stale.
      Json fresh = co_await s.semantic();
      if (fresh.is_object() && fresh["snapshot"]["continuation"].is_string()) {
        (void)co_await send_cdp_command(s.connection, "Page.reload", Json::object(), s.page_session);
        for (int i = 0; i < 100; ++i) {
          co_await sleep_for(std::chrono::milliseconds(50));
          if (co_await s.eval("document.readyState === 'complete' && document.title") == "Long page") break;
        }
        Json next = Json::object();
        next["snapshot_format"] = "semantic_v2";
        next["continuation"] = fresh["snapshot"]["continuation"];
        auto navigated = co_await s.call("get_browser_state", next);
        if (navigated.structured_json()) o.navigated = *navigated.structured_json();
        h["ref"] = fresh["refs"][0]["ref"];
        o.after_navigation = describe(co_await s.call("browser_pointer", h));
      }
    }
    o.failure = s.failure;
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  ASSERT_FALSE(out.first.is_null());
  const auto& f = out.first["snapshot"];
  EXPECT_EQ(f["selected_nodes"], 300);
  EXPECT_GT(f["total_nodes"].get<int>(), 420);
  EXPECT_EQ(f["complete"], false);
  EXPECT_EQ(f["omitted"]["budget"].get<int>(), f["total_nodes"].get<int>() - 300);
  ASSERT_TRUE(f["continuation"].is_string());
  ASSERT_FALSE(out.second.is_null());
  const auto& g = out.second["snapshot"];
  EXPECT_EQ(g["scope"], "continuation");
  EXPECT_EQ(g["id"], f["id"]);
  EXPECT_EQ(g["continuation"], nullptr);
  EXPECT_EQ(g["selected_nodes"].get<int>(), f["total_nodes"].get<int>() - 300);
  // Continuation refs number above the first page's and keep its snapshot.
  std::string first_ref = out.second["refs"][0]["ref"].get<std::string>();
  EXPECT_EQ(first_ref.substr(0, first_ref.find(':')), f["id"].get<std::string>());
  EXPECT_GE(std::stoi(first_ref.substr(first_ref.find(':') + 1)), 300);
  EXPECT_EQ(out.reused["refusal"]["message"], "the semantic continuation is stale or does not belong to this session and tab");
  EXPECT_EQ(out.mixed["refusal"]["message"], "continuation cannot be combined with a new scope_ref or query");
  EXPECT_NE(out.early_ref_hover.find("dispatched synthetic hover"), std::string::npos) << out.early_ref_hover;
  EXPECT_EQ(out.navigated["refusal"]["message"],
            "the page navigated since this semantic continuation was minted; re-run get_browser_state to start a "
            "fresh snapshot")
      << out.navigated.dump();
  EXPECT_NE(out.after_navigation.find("browser_ref_stale"), std::string::npos) << out.after_navigation;
}

TEST_F(SemanticChromiumTest, ScreenshotsClipScaleAndReencode) {
  struct Out {
    std::string failure;
    Json clip, scaled, jpeg, outside;
    std::string clip_image, jpeg_mime;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    Session s;
    if (!co_await s.open(browser_, url("/semantic.html"), "Semantic fixture")) {
      o.failure = s.failure;
      s.close();
      co_return o;
    }
    auto shot = [&](Json extra) -> asio::awaitable<ToolResult> {
      extra["include_screenshot"] = true;
      extra["include_snapshot"] = false;
      auto r = co_await s.call("get_browser_state", extra);
      co_return r;
    };
    Json clip_args = Json::object();
    clip_args["screenshot_clip"] = Json::object();
    clip_args["screenshot_clip"]["x"] = 10;
    clip_args["screenshot_clip"]["y"] = 10;
    clip_args["screenshot_clip"]["width"] = 100;
    clip_args["screenshot_clip"]["height"] = 50;
    auto clip = co_await shot(clip_args);
    if (clip.structured_json()) o.clip = *clip.structured_json();
    if (!clip.content.empty()) o.clip_image = clip.content[0].text;
    Json scale_args = Json::object();
    scale_args["max_image_dimension"] = 200;
    auto scaled = co_await shot(scale_args);
    if (scaled.structured_json()) o.scaled = *scaled.structured_json();
    Json jpeg_args = clip_args;
    jpeg_args["screenshot_format"] = "jpeg";
    jpeg_args["screenshot_clip"]["x"] = 700;
    jpeg_args["screenshot_clip"]["y"] = 0;
    jpeg_args["screenshot_clip"]["width"] = 500;
    jpeg_args["screenshot_clip"]["height"] = 20;
    auto jpeg = co_await shot(jpeg_args);
    if (jpeg.structured_json()) o.jpeg = *jpeg.structured_json();
    if (!jpeg.content.empty()) o.jpeg_mime = jpeg.content[0].mime_type;
    Json outside_args = clip_args;
    outside_args["screenshot_clip"]["x"] = 5000;
    auto outside = co_await shot(outside_args);
    if (outside.structured_json()) o.outside = *outside.structured_json();
    s.close();
    co_return o;
  });
  ASSERT_EQ(out.failure, "");
  const auto& c = out.clip["screenshot"];
  EXPECT_EQ(c["scope"], "clip") << out.clip.dump();
  EXPECT_EQ(c["clip_clamped"], false);
  EXPECT_EQ(out.clip["screenshot_width"], 100);
  EXPECT_EQ(out.clip["screenshot_height"], 50);
  std::string error;
  auto png = decode_base64_strict(out.clip_image, &error);
  ASSERT_TRUE(png) << error;
  auto dims = image::png_dimensions(*png);
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->first, 100u);
  const auto& sc = out.scaled["screenshot"];
  EXPECT_EQ(sc["scope"], "viewport");
  double vw = sc["viewport_css_width"].get<double>(), vh = sc["viewport_css_height"].get<double>();
  EXPECT_EQ(std::max(out.scaled["screenshot_width"].get<int>(), out.scaled["screenshot_height"].get<int>()), 200);
  EXPECT_NEAR(sc["pixel_to_css_scale_x"].get<double>(), vw / out.scaled["screenshot_width"].get<double>(), 1e-9);
  EXPECT_GT(vh, 0);
  EXPECT_EQ(out.jpeg["screenshot"]["mime_type"], "image/jpeg");
  EXPECT_EQ(out.jpeg_mime, "image/jpeg");
  EXPECT_EQ(out.jpeg["screenshot"]["clip_clamped"], true);
  EXPECT_EQ(out.jpeg["screenshot"]["clip"]["width"].get<double>(), vw - 700);
  EXPECT_EQ(out.outside["code"], "invalid_arguments") << out.outside.dump();
  EXPECT_NE(out.outside["detail"].get<std::string>().find("screenshot_clip lies outside the"), std::string::npos);
}

// A browser that refuses deep documents: the fetch steps down the ladder
// and fills in the cut-off subtree with DOM.describeNode.
TEST(SemanticDocumentFetchTest, StepsDownTheLadderAndHydrates) {
  std::vector<int> depths;
  kiv::testing::FakeDevtools peer([&](kiv::testing::FakeDevtoolsPeer& p, const std::string& text) {
    auto m = nlohmann::json::parse(text);
    nlohmann::json reply = {{"id", m["id"]}};
    if (m.contains("sessionId")) reply["sessionId"] = m["sessionId"];
    const std::string method = m["method"];
    if (method == "DOM.getDocument") {
      int depth = m["params"]["depth"];
      depths.push_back(depth);
      if (depth == -1 || depth > 64) {
        reply["error"] = {{"code", -32000}, {"message", "Maximum depth exceeded while serializing"}};
      } else {
        reply["result"] = nlohmann::json::parse(R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":1,
          "children":[{"nodeType":1,"nodeName":"DIV","backendNodeId":2,"childNodeCount":1},
                      {"nodeType":1,"nodeName":"P","backendNodeId":3,"childNodeCount":4}]}})");
      }
    } else if (method == "DOM.describeNode") {
      if (m["params"]["backendNodeId"] == 2) {
        reply["result"] = nlohmann::json::parse(R"({"node":{"nodeType":1,"nodeName":"DIV","backendNodeId":2,
          "childNodeCount":1,"children":[{"nodeType":1,"nodeName":"B","backendNodeId":9,"childNodeCount":0}]}})");
      } else {
        reply["error"] = {{"code", -32000}, {"message", "Message is too large"}};
      }
    } else {
      reply["result"] = nlohmann::json::object();
    }
    p.send(reply.dump());
  });
  struct Out {
    std::string error;
    bool complete = true;
    std::string doc;
  };
  auto out = run_io([&]() -> asio::awaitable<Out> {
    Out o;
    auto opened = co_await CdpConnection::connect(peer.url());
    if (auto* e = std::get_if<std::string>(&opened)) {
      o.error = *e;
      co_return o;
    }
    auto c = std::get<CdpConnection::Handle>(opened);
    auto got = co_await fetch_dom_document_bounded(c, "S1");
    if (auto* r = std::get_if<BrowserRefusal>(&got)) o.error = r->message;
    if (auto* d = std::get_if<BoundedDocument>(&got)) {
      o.complete = d->complete;
      o.doc = d->document->dump();
    }
    co_return o;
  });
  ASSERT_EQ(out.error, "");
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(depths, (std::vector<int>{-1, 256, 128, 64}));
  EXPECT_NE(out.doc.find("\"backendNodeId\":9"), std::string::npos) << out.doc;
}

}  // namespace
}  // namespace kiv::core
