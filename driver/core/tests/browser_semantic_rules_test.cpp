// The pure steps of the semantic page read: visibility and action rules, the
// DOM node index, the layout records, the join into semantic elements, the
// ranked outline and the assembly of page refs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/semantic_elements.hpp"
#include "kiv/core/browser/semantic_snapshot.hpp"

namespace kiv::core {
namespace {

using nlohmann::json;
using V = VisibilityClass;
using A = SemanticActionKind;

LayoutRecord boxed(double x, double y, double w, double h,
                   std::vector<std::pair<std::string, std::string>> styles = {}) {
  LayoutRecord r;
  r.bounds = LayoutRect{x, y, w, h};
  r.styles = std::move(styles);
  return r;
}

DomNodeInfo dom(std::string tag, std::unordered_map<std::string, std::string> attributes = {}) {
  DomNodeInfo d;
  d.tag = std::move(tag);
  d.attributes = std::move(attributes);
  return d;
}

TEST(SemanticRules, StylesThatHide) {
  struct Case {
    const char* name;
    const char* value;
    bool hides;
  } cases[] = {
      {"opacity", "0.0", true},        {"opacity", "0.5", false},          {"opacity", "abc", false},
      {"display", "NONE !important", true}, {"display", "none !IMPORTANT", false}, {"Visibility", " hidden ", true},
      {"visibility", "collapse", false}, {"display", "none!important!important", true}, {"color", "none", false},
      {"opacity", "-1", true},         {"opacity", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(style_hides_element(c.name, c.value), c.hides) << c.name << ": " << c.value;
  EXPECT_TRUE(is_scrollable_overflow_value("AUTO"));
  EXPECT_TRUE(is_scrollable_overflow_value("overlay"));
  EXPECT_FALSE(is_scrollable_overflow_value("hidden"));
  EXPECT_FALSE(is_scrollable_overflow_value(""));
}

TEST(SemanticRules, VisibilityClasses) {
  std::optional<LayoutViewport> vp = LayoutViewport{0, 0, 800, 600};
  auto hidden = dom("div");
  hidden.hidden = true;
  auto style_hidden = dom("div");
  style_hidden.style_hidden = true;
  auto plain = dom("div");
  auto in = boxed(10, 10, 100, 20);
  auto touching = boxed(800, 10, 10, 10);
  auto near = boxed(800 + 999, 10, 10, 10);
  auto far = boxed(800 + 1000, 10, 10, 10);
  auto empty = boxed(10, 10, 0, 0);
  auto transparent = boxed(10, 10, 100, 20, {{"opacity", "0"}});
  EXPECT_EQ(classify_visibility(nullptr, nullptr, vp), V::unknown);
  EXPECT_EQ(classify_visibility(&style_hidden, &in, vp), V::css_hidden);
  EXPECT_EQ(classify_visibility(&hidden, nullptr, vp), V::css_hidden);
  EXPECT_EQ(classify_visibility(&plain, nullptr, vp), V::unknown);
  EXPECT_EQ(classify_visibility(&hidden, &in, vp), V::in_viewport);  // aria-hidden with a real box
  EXPECT_EQ(classify_visibility(&hidden, &empty, vp), V::css_hidden);
  EXPECT_EQ(classify_visibility(&plain, &empty, vp), V::no_layout);
  EXPECT_EQ(classify_visibility(&plain, &transparent, vp), V::css_hidden);
  EXPECT_EQ(classify_visibility(nullptr, &in, std::nullopt), V::unknown);
  EXPECT_EQ(classify_visibility(nullptr, &in, vp), V::in_viewport);
  EXPECT_EQ(classify_visibility(nullptr, &touching, vp), V::near_viewport);
  EXPECT_EQ(classify_visibility(nullptr, &near, vp), V::near_viewport);
  EXPECT_EQ(classify_visibility(nullptr, &far, vp), V::offscreen);
}

TEST(SemanticRules, DeclaredActions) {
  using L = std::vector<A>;
  SemanticProperties disabled{{"disabled", AnyJson(Json(true))}};
  SemanticProperties editable{{"editable", AnyJson(Json("plaintext"))}};
  SemanticProperties not_editable{{"editable", AnyJson(Json(false))}};
  auto box = boxed(0, 0, 100, 20);
  auto pointer_cursor = boxed(0, 0, 100, 20, {{"cursor", "pointer"}});
  auto no_events = boxed(0, 0, 100, 20, {{"pointer-events", "none"}, {"cursor", "pointer"}});
  auto div_tab0 = dom("div", {{"tabindex", "0"}});
  auto div_tab_minus = dom("div", {{"tabindex", "-1"}});
  auto checkbox = dom("input", {{"type", "checkbox"}});
  auto file = dom("input", {{"type", "FILE"}});
  auto div = dom("div");
  auto ce = dom("div", {{"contenteditable", ""}});
  auto body = dom("body");
  LayoutRecord scroller = boxed(0, 0, 100, 300, {{"overflow-y", "auto"}});
  scroller.client_rect = LayoutRect{0, 0, 100, 300};
  scroller.scroll_rect = LayoutRect{0, 0, 100, 300.4};
  LayoutRecord scrolls = scroller;
  scrolls.scroll_rect = LayoutRect{0, 0, 100, 300.6};
  auto cb_div = dom("div");
  struct Case {
    const char* what;
    std::string role;
    const DomNodeInfo* dom;
    const SemanticProperties* props;
    const LayoutRecord* layout;
    L expect;
  } cases[] = {
      {"disabled button", "button", nullptr, &disabled, &box, {}},
      {"button", "button", nullptr, nullptr, &box, {A::click, A::pointer}},
      {"button without box", "button", nullptr, nullptr, nullptr, {A::click}},
      {"tabindex 0", "generic", &div_tab0, nullptr, &box, {A::click, A::pointer}},
      {"tabindex -1", "generic", &div_tab_minus, nullptr, &box, {}},
      {"cursor pointer", "generic", &div, nullptr, &pointer_cursor, {A::click, A::pointer}},
      {"cursor pointer, no events", "generic", &div, nullptr, &no_events, {}},
      {"checkbox", "checkbox", &checkbox, nullptr, &box, {A::click, A::type, A::pointer}},
      {"file input", "button", &file, nullptr, &box, {A::click, A::upload, A::pointer}},
      {"editable property", "generic", nullptr, &editable, nullptr, {A::type}},
      {"editable false falls back to attribute", "generic", &ce, &not_editable, nullptr, {A::type}},
      {"editable combobox", "combobox", nullptr, &editable, nullptr, {A::click, A::type}},
      {"body with cursor", "generic", &body, nullptr, &pointer_cursor, {}},
      {"scroll container below threshold", "generic", &cb_div, nullptr, &scroller, {}},
      {"scroll container", "generic", &cb_div, nullptr, &scrolls, {A::scroll}},
  };
  for (const auto& c : cases) EXPECT_EQ(element_actions(c.role, c.dom, c.props, c.layout), c.expect) << c.what;
}

json parse(std::string_view text) { return json::parse(text); }

TEST(SemanticRules, DomNodeIndexMarksHiddenSubtreesAndOrder) {
  auto root = parse(R"({"nodeType":9,"nodeName":"#document","backendNodeId":1,"frameId":"F","children":[
    {"nodeType":1,"nodeName":"DIV","backendNodeId":2,"attributes":["HIDDEN",""],"children":[
      {"nodeType":1,"nodeName":"SPAN","backendNodeId":3,"attributes":["aria-hidden","true"]}]},
    {"nodeType":1,"nodeName":"P","backendNodeId":4,"attributes":["aria-hidden","TRUE"]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":5,"attributes":["style","color: red; display : none ;junk"],"children":[
      {"nodeType":1,"nodeName":"B","backendNodeId":6}]},
    {"nodeType":1,"nodeName":"X-HOST","backendNodeId":7,"shadowRoots":[
      {"nodeType":11,"shadowRootType":"user-agent","backendNodeId":8,"children":[{"nodeType":1,"nodeName":"I","backendNodeId":9}]},
      {"nodeType":11,"shadowRootType":"open","backendNodeId":10,"children":[{"nodeType":1,"nodeName":"EM","backendNodeId":11}]}]},
    {"nodeType":1,"nodeName":"SECTION","children":[{"nodeType":1,"nodeName":"U","backendNodeId":12}]},
    {"nodeType":1,"nodeName":"IFRAME","backendNodeId":13,"contentDocument":
      {"nodeType":9,"nodeName":"#document","backendNodeId":14,"frameId":"G","children":[{"nodeType":1,"nodeName":"A","backendNodeId":15}]}}]})");
  auto index = index_dom_document(root);
  EXPECT_EQ(index.hidden_root_count, 2u);  // the hidden div and the styled div
  ASSERT_TRUE(index.find(3));
  EXPECT_TRUE(index.find(3)->hidden);
  EXPECT_FALSE(index.find(4)->hidden);
  EXPECT_TRUE(index.find(5)->style_hidden);
  EXPECT_TRUE(index.find(6)->style_hidden);  // inherited through the parent
  EXPECT_FALSE(index.find(2)->style_hidden);
  EXPECT_EQ(index.find(9), nullptr);  // user-agent shadow root
  ASSERT_TRUE(index.find(11));
  EXPECT_EQ(index.find(11)->parent, std::optional<std::int64_t>(10));
  EXPECT_EQ(index.find(10)->parent, std::optional<std::int64_t>(7));
  EXPECT_EQ(index.find(12)->parent, std::optional<std::int64_t>(1));  // through the unindexed section
  EXPECT_EQ(index.find(15)->frame_id, std::optional<std::string>("G"));
  EXPECT_EQ(index.find(2)->frame_id, std::optional<std::string>("F"));
  EXPECT_EQ(index.find(2)->tag, "div");
  EXPECT_EQ(index.find(2)->attributes.count("hidden"), 1u);
  std::vector<std::uint64_t> orders;
  for (std::int64_t id : {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}) orders.push_back(index.find(id)->order);
  for (std::size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i], i);
}

TEST(SemanticRules, LayoutMapAndViewport) {
  auto reply = parse(R"({"strings":["none","visible","block"],"documents":[{
    "nodes":{"backendNodeId":[100,101,102]},
    "layout":{"nodeIndex":[0,1,7,"x",2],"styles":[[0,1.5,1],[2],[0],[0],[]],
      "bounds":[[10,20,30,40],[10,20,30],[1,1,1,1],[1,1,1,1],[0,0,5,5]],"paintOrders":[3,4,5,6,7]}}]})");
  auto map = build_layout_map(reply);
  ASSERT_EQ(map.size(), 3u);
  ASSERT_EQ(map[100].styles.size(), 2u);
  EXPECT_EQ(map[100].styles[0], (std::pair<std::string, std::string>("display", "none")));
  EXPECT_EQ(map[100].styles[1], (std::pair<std::string, std::string>("visibility", "visible")));
  ASSERT_TRUE(map[100].bounds);
  EXPECT_EQ(map[100].bounds->height, 40);
  EXPECT_EQ(map[100].paint_order, std::optional<std::int64_t>(3));
  EXPECT_FALSE(map[101].bounds);  // three numbers
  EXPECT_EQ(map[102].paint_order, std::optional<std::int64_t>(7));  // position 4, not the skipped ones
  EXPECT_TRUE(build_layout_map(parse(R"({"documents":[]})")).empty());

  auto vp = read_layout_viewport(parse(R"({"visualViewport":{"offsetX":5,"clientWidth":800,"clientHeight":600}})"));
  ASSERT_TRUE(vp);
  EXPECT_EQ(vp->page_x, 5);
  EXPECT_EQ(vp->page_y, 0);
  EXPECT_EQ(vp->client_width, 800);
  EXPECT_FALSE(read_layout_viewport(parse(R"({"cssVisualViewport":{"clientWidth":800}})")));
}

TEST(SemanticRules, NormalizedTexts) {
  EXPECT_EQ(normalize_semantic_text("a\xC2\xA0\xC2\xA0" "b"), std::optional<std::string>("a b"));
  EXPECT_EQ(normalize_semantic_text("  \t "), std::nullopt);
  EXPECT_EQ(normalize_semantic_text(" x\xEE\x80\x80y\n z "), std::optional<std::string>("x y z"));
  EXPECT_EQ(normalize_semantic_text(std::string(1500, 'a'))->size(), 1000u);
  std::string accented;
  for (int i = 0; i < 1200; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(normalize_semantic_text(accented)->size(), 2000u);  // 1000 characters of two bytes
  auto v = parse(R"({"value":3})");
  EXPECT_EQ(ax_value_text(&v), std::optional<std::string>("3"));
  auto b = parse(R"({"value":true})");
  EXPECT_EQ(ax_value_text(&b), std::optional<std::string>("true"));
  auto n = parse(R"({"type":"x"})");
  EXPECT_EQ(ax_value_text(&n), std::nullopt);
}

// A page of an accessibility tree over a small DOM, with an overlay.
struct JoinFixture {
  json document = parse(R"({"nodeType":9,"nodeName":"#document","backendNodeId":1,"children":[
    {"nodeType":1,"nodeName":"BODY","backendNodeId":2,"children":[
      {"nodeType":1,"nodeName":"BUTTON","backendNodeId":3},
      {"nodeType":1,"nodeName":"A","backendNodeId":4,"attributes":["href","/x","aria-label",""," title","t"]},
      {"nodeType":1,"nodeName":"INPUT","backendNodeId":5,"attributes":["aria-label","","placeholder","Search"]},
      {"nodeType":1,"nodeName":"DIV","backendNodeId":6},
      {"nodeType":1,"nodeName":"DIV","backendNodeId":7,"attributes":["style","position:fixed"]}]}]})");
  json ax = parse(R"({"nodes":[
    {"nodeId":"r","role":{"value":"RootWebArea"},"name":{"value":"Title"},"backendDOMNodeId":1,"childIds":["b"]},
    {"nodeId":"b","parentId":"r","role":{"value":"button"},"name":{"value":"Send"},"backendDOMNodeId":3,"childIds":["t1","t2","t3"],
     "properties":[{"name":"focusable","value":{"type":"boolean","value":true}},{"name":"level","value":{"value":2}}]},
    {"nodeId":"t1","parentId":"b","role":{"value":"StaticText"},"name":{"value":"Send"}},
    {"nodeId":"t2","parentId":"b","role":{"value":"StaticText"},"name":{"value":"other"}},
    {"nodeId":"t3","parentId":"b","role":{"value":"StaticText"}},
    {"nodeId":"i","role":{"value":"InlineTextBox"}},
    {"nodeId":"g","ignored":true,"role":{"value":"generic"}},
    {"nodeId":"","role":{"value":"generic"}},
    {"nodeId":"u"}]})");
  LayoutMap layout;
  std::optional<LayoutViewport> viewport = LayoutViewport{0, 0, 800, 600};
  JoinFixture() {
    layout[3] = boxed(10, 10, 80, 20);
    layout[3].paint_order = 1;
    layout[4] = boxed(10, 40, 80, 20);
    layout[5] = boxed(10, 70, 80, 20);
    layout[6] = boxed(10, 100, 80, 20);
  }
};

TEST(SemanticRules, JoinsAccessibilityTreeWithDom) {
  JoinFixture f;
  auto index = index_dom_document(f.document);
  auto cap = build_semantic_elements(f.ax, index, f.layout, f.viewport, {});
  ASSERT_TRUE(cap.complete);
  std::vector<std::string> ids;
  for (const auto& e : cap.elements) ids.push_back(e.node_id);
  // The statictext with the button's name and the nameless one are pruned;
  // the DOM adds the link and the input, never the plain div.
  EXPECT_EQ(ids, (std::vector<std::string>{"r", "b", "t2", "u", "dom-4", "dom-5"}));
  EXPECT_EQ(cap.elements[0].role, "rootwebarea");
  EXPECT_EQ(cap.elements[3].role, "unknown");
  EXPECT_EQ(cap.elements[1].properties.size(), 1u);  // focusable only
  EXPECT_EQ(cap.elements[1].actions, (std::vector<A>{A::click, A::pointer}));
  const auto& link = cap.elements[4];
  EXPECT_EQ(link.role, "link");
  EXPECT_EQ(link.actions, (std::vector<A>{A::click, A::pointer}));
  EXPECT_EQ(link.name, std::nullopt);  // the empty aria-label decides
  EXPECT_EQ(link.parent_id, std::nullopt);
  EXPECT_EQ(cap.elements[5].role, "textbox");
  EXPECT_EQ(cap.elements[5].name, std::nullopt);
  EXPECT_EQ(root_web_area_name(cap), std::optional<std::string>("Title"));
  EXPECT_FALSE(build_semantic_elements(parse("{}"), index, f.layout, f.viewport, {}).complete);
  // An empty node list still gives the DOM's actionable elements.
  auto dom_only = build_semantic_elements(parse(R"({"nodes":[]})"), index, f.layout, f.viewport, {});
  EXPECT_TRUE(dom_only.complete);
  EXPECT_EQ(dom_only.elements.size(), 3u);
}

TEST(SemanticRules, OverlayOccludesUnlessItLetsEventsThroughOrIsAnAncestor) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> styles;
    std::int64_t overlay;
    V expect;
  } cases[] = {
      {"fixed overlay", {{"position", "fixed"}}, 7, V::page_occluded},
      {"pointer-events none", {{"position", "fixed"}, {"pointer-events", "none"}}, 7, V::in_viewport},
      {"static", {{"position", "static"}}, 7, V::in_viewport},
      {"ancestor", {{"position", "absolute"}}, 2, V::in_viewport},
      {"hidden overlay", {{"position", "fixed"}, {"visibility", "hidden"}}, 7, V::in_viewport},
  };
  for (const auto& c : cases) {
    JoinFixture f;
    auto index = index_dom_document(f.document);
    f.layout[c.overlay] = boxed(0, 0, 800, 600, c.styles);
    f.layout[c.overlay].paint_order = 9;
    auto cap = build_semantic_elements(f.ax, index, f.layout, f.viewport, {});
    EXPECT_EQ(cap.elements[1].visibility, c.expect) << c.what;
  }
}

SemanticElement node(std::string id, std::string role, std::optional<std::string> name, std::uint64_t order,
                     V v = V::in_viewport, std::vector<A> actions = {}, std::optional<std::string> parent = {}) {
  SemanticElement e;
  e.node_id = std::move(id);
  e.role = std::move(role);
  e.name = std::move(name);
  e.order_key = order;
  e.visibility = v;
  e.actions = std::move(actions);
  e.parent_id = std::move(parent);
  e.backend_node_id = static_cast<std::int64_t>(order + 100);
  return e;
}

TEST(SemanticOutlineTest, RanksFiltersAndRenders) {
  SemanticCapture c;
  c.elements.push_back(node("root", "rootwebarea", "Page", 0));
  c.elements.push_back(node("main", "main", std::nullopt, 1, V::css_hidden, {}, "root"));
  auto send = node("send", "button", "Send \"it\"\n", 2, V::in_viewport, {A::click}, "main");
  send.value = "Send message";
  send.properties["pressed"] = AnyJson(Json(false));
  send.properties["focusable"] = AnyJson(Json(true));
  c.elements.push_back(send);
  c.elements.push_back(node("text", "paragraph", "hello", 3, V::in_viewport, {}, "main"));
  c.elements.push_back(node("dlg", "dialog", "Box", 4, V::offscreen, {}, "root"));
  c.elements.push_back(node("far", "link", "Far", 5, V::offscreen, {A::click}, "root"));
  c.elements.push_back(node("gone", "button", "Hidden", 6, V::css_hidden, {A::click}, "root"));
  c.hidden_root_count = 4;
  auto o = build_semantic_outline(c, 0, std::nullopt, std::nullopt);
  std::vector<std::string> ranked;
  for (const auto& n : o.page_nodes) ranked.push_back(n.node_id);
  EXPECT_EQ(ranked, (std::vector<std::string>{"dlg", "send", "root", "text", "far"}));
  EXPECT_EQ(o.total, 5u);
  EXPECT_EQ(o.css_hidden, 4u);  // the floor wins over the two counted
  EXPECT_EQ(o.offscreen, 2u);
  EXPECT_EQ(o.outline,
            "- main\n"
            "  - button \"Send \\\"it\\\"\\n\": Send message [focusable=true,pressed=false]\n"
            "  - paragraph \"hello\"\n"
            "- dialog \"Box\"\n"
            "- link \"Far\"");

  auto q = build_semantic_outline(c, 0, std::string("  SEND "), std::nullopt);
  ASSERT_EQ(q.page_nodes.size(), 1u);
  EXPECT_EQ(q.page_nodes[0].node_id, "send");
  auto words = build_semantic_outline(c, 0, std::string("far box"), std::nullopt);
  EXPECT_EQ(words.total, 2u);
  EXPECT_EQ(build_semantic_outline(c, 0, std::string("   "), std::nullopt).total, 5u);
  EXPECT_EQ(semantic_match_score(c.elements[5], "far far"), 2u);
  EXPECT_EQ(semantic_match_score(c.elements[5], "link"), UINT64_MAX);

  // A scope takes the root's subtree by child ids.
  c.elements[0].child_ids = {"main", "dlg"};
  c.elements[1].child_ids = {"send", "text"};
  auto scoped = build_semantic_outline(c, 0, std::nullopt, SemanticScope{std::nullopt, 101});
  std::vector<std::string> in;
  for (const auto& n : scoped.page_nodes) in.push_back(n.node_id);
  EXPECT_EQ(in, (std::vector<std::string>{"send", "text"}));  // the css_hidden root stays out
  EXPECT_EQ(scoped.outline.substr(0, 7), "- main\n");
  EXPECT_EQ(build_semantic_outline(c, 0, std::nullopt, SemanticScope{std::string("T"), 101}).total, 0u);
}

TEST(SemanticOutlineTest, PagesOfThreeHundredAndAssembledRefs) {
  SemanticCapture c;
  for (std::uint64_t i = 0; i < 301; ++i)
    c.elements.push_back(node("n" + std::to_string(i), "link", "L", i, V::in_viewport,
                              i % 2 == 0 ? std::vector<A>{A::click} : std::vector<A>{}));
  c.elements[1].backend_node_id.reset();
  auto first = build_semantic_outline(c, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_offset, 300u);
  EXPECT_EQ(first.remaining, 1u);
  auto last = build_semantic_outline(c, 300, std::nullopt, std::nullopt);
  EXPECT_FALSE(last.has_more);
  EXPECT_EQ(last.returned, 1u);
  auto beyond = build_semantic_outline(c, 1000, std::nullopt, std::nullopt);
  EXPECT_EQ(beyond.returned, 0u);
  EXPECT_EQ(beyond.next_offset, 301u);

  auto a = assemble_semantic_snapshot(5, "u", "t", first, true, "viewport", std::nullopt, 0);
  EXPECT_TRUE(a.snapshot.continuation.has_value());
  EXPECT_EQ(a.snapshot.continuation->size(), 39u);
  EXPECT_EQ(a.snapshot.continuation->substr(0, 3), "bc-");
  EXPECT_FALSE(a.snapshot.complete);
  // Actionable nodes rank first: 151 action refs, then content refs, with
  // the node without a backend id leaving a gap in the numbering.
  EXPECT_EQ(a.snapshot.action_refs.size(), 151u);
  EXPECT_EQ(a.snapshot.content_refs.size(), 148u);
  EXPECT_EQ(a.snapshot.action_refs[0].ref, "p5:0");
  EXPECT_EQ(a.refs.size(), 299u);
  EXPECT_TRUE(a.refs.at(0).semantic);
  EXPECT_EQ(a.refs.at(0).tag, "link");
  auto b = assemble_semantic_snapshot(5, "u", "t", first, true, "viewport", std::nullopt, 0);
  EXPECT_NE(a.snapshot.continuation, b.snapshot.continuation);
  auto cont = assemble_semantic_snapshot(5, "u", "t", last, true, "continuation", 2, 300);
  EXPECT_EQ(cont.snapshot.content_refs.at(0).ref, "p5:300");
  EXPECT_TRUE(cont.snapshot.complete);
  EXPECT_FALSE(cont.snapshot.continuation);
  auto saturated = assemble_semantic_snapshot(5, "u", "t", first, true, "continuation", 2, 4294967295u);
  EXPECT_EQ(saturated.refs.size(), 1u);
}

TEST(SemanticDocumentFetch, ErrorClassesCollectionAndGraft) {
  EXPECT_TRUE(is_dom_size_limit_error("Maximum Depth exceeded"));
  EXPECT_TRUE(is_dom_size_limit_error("CDP DOM.getDocument reply could not be decoded: x"));
  EXPECT_FALSE(is_dom_size_limit_error("No node with given id"));
  EXPECT_TRUE(is_dom_timeout_error("CDP DOM.getDocument timed out after 20s"));
  EXPECT_FALSE(is_dom_timeout_error("CDP DOM.describeNode timed out after 2s"));
  auto doc = parse(R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":1,"children":[
    {"nodeType":1,"backendNodeId":2,"childNodeCount":3},
    {"nodeType":1,"childNodeCount":2},
    {"nodeType":1,"backendNodeId":4,"childNodeCount":2,"children":[{"nodeType":3}]}]}})");
  UnexpandedNodes found;
  collect_unexpanded_nodes(doc, found);
  EXPECT_EQ(found.ids, (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(found.node_count, 5u);
  EXPECT_TRUE(graft_hydrated_node(doc, 2, parse(R"({"nodeType":1,"backendNodeId":2,"childNodeCount":0})")));
  EXPECT_FALSE(graft_hydrated_node(doc, 99, parse("{}")));
  UnexpandedNodes again;
  collect_unexpanded_nodes(doc, again);
  EXPECT_EQ(again.ids, (std::vector<std::int64_t>{4}));
}

}  // namespace
}  // namespace kiv::core
