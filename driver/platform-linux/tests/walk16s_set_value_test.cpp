// set_value's published schema carries the shared delivery-mode property;
// on the X11 fixture the call's agent cursor goes to the element, naming its
// window, before the value is written (read back over AT-SPI); and an
// element with no accessibility write route gets no keyboard fallback on a
// native Wayland session whatever the delivery mode (nor on X11 in the
// background without a writable uinput device), its selection unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "input/feeder.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "pointer/agent_cursor.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(Walk16sSetValueSchema, TheToolPublishesItsPropertiesAndTheSharedDeliveryMode) {
  auto tool = tools::make_set_value_tool(nullptr);
  const auto& d = tool->definition();
  EXPECT_EQ(d.name, "set_value");
  EXPECT_EQ(d.description, "Set value of an AT-SPI element via SetValue action.");
  EXPECT_FALSE(d.read_only);
  EXPECT_TRUE(d.destructive);
  EXPECT_FALSE(d.idempotent);
  EXPECT_TRUE(d.open_world);
  const Json& schema = d.input_schema.get();
  std::vector<std::string> keys, properties;
  for (const auto& [k, v] : schema.items()) keys.push_back(k);
  for (const auto& [k, v] : schema["properties"].items()) properties.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "required", "properties", "additionalProperties"}));
  EXPECT_EQ(properties,
            (std::vector<std::string>{"session", "pid", "window_id", "element_token", "value", "delivery_mode"}));
  EXPECT_EQ(schema["required"].dump(), R"(["value"])");
  EXPECT_EQ(schema["additionalProperties"], false);
  const std::string delivery =
      R"({"type":"string","enum":["background","foreground"],"description":"Input delivery mode. 'background' )"
      R"((default) never activates or raises the target window. On X11 it injects via XTEST / the XInput2 master )"
      R"(pointer (no focus steal). On Wayland it goes through libei + xdg-desktop-portal, which injects to the )"
      "compositor's input focus \u2014 Wayland's security model has no per-window background targeting, so a "
      "specific non-focused window cannot be aimed at; when no libei backend is available the tool returns a "
      "structured background_unavailable error. 'foreground' is the explicit escalation: activate the target (X11 "
      "_NET_ACTIVE_WINDOW; Wayland compositor activate), inject, then restore the prior active window \u2014 a brief "
      R"(focus swap unless the target was already active. Matches the macOS / Windows delivery_mode surface.",)"
      R"("default":"background"})";
  EXPECT_EQ(schema["properties"]["delivery_mode"].dump(), delivery);
}

class Walk16sValueGlide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", "W16 Values");
    ASSERT_NE(xid_, 0u);
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("walk16s-values");
  }
  void TearDown() override { shared_desktop().fixture_command("close W16 Values"); }

  // The value window's entry that holds `current`: its token in a fresh
  // read, and its address.
  std::optional<std::pair<std::string, AtspiObjectRef>> entry(const std::string& current) {
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
    if (!read.snapshot_key) return std::nullopt;
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string("W16 Values"));
    if (!frame) return std::nullopt;
    auto field = field_holding(frame->ref, current);
    if (!field) return std::nullopt;
    for (const auto& e : read.elements) {
      if (e.role == "text" && (e.name == current || e.value == current)) return std::make_pair(e.token, *field);
    }
    return std::nullopt;
  }
  std::optional<AtspiObjectRef> field_holding(const AtspiObjectRef& root, const std::string& text, int depth = 0) {
    if (depth > 20) return std::nullopt;
    auto children = atspi::read_children(connection(), root);
    if (!children.ok()) return std::nullopt;
    for (const auto& child : children.value()) {
      auto proxy = atspi::bounded_accessible_proxy(connection(), child);
      if (!proxy.ok()) continue;
      auto role = atspi::bounded_get_role_name(proxy.value());
      auto v = atspi::read_value(child);
      if (role.ok() && role.value() == "text" && v && *v && **v == text) return child;
      if (auto deeper = field_holding(child, text, depth + 1)) return deeper;
    }
    return std::nullopt;
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::shared_ptr<core::PlatformToolContext> context_;
};

TEST_F(Walk16sValueGlide, TheCursorGoesToTheElementBeforeTheWrite) {
  struct Case {
    const char* name;
    Json cursor;  // the call's cursor arguments
    const char* before;
    const char* value;
  } cases[] = {
      {"named session", {{"session", "w16-glide"}}, "hello", "glided"},
      {"cursor id only", {{"cursor_id", "w16-plain"}}, "glided", "plain glide"},
      {"no cursor key: the default cursor", Json::object(), "plain glide", "default glide"},
  };
  auto tool = tools::make_set_value_tool(context_);
  for (const auto& c : cases) {
    auto target = entry(c.before);
    ASSERT_TRUE(target) << c.name;
    auto box = screen_extents(target->second);
    ASSERT_TRUE(box) << c.name;
    const std::string key = core::cursor_session_key(c.cursor);
    pointer::forget_agent_cursor(key);
    std::mutex mu;
    std::vector<pointer::CursorUpdate> updates;
    // What the field holds when the glide arrives: the value it had before
    // the call, so the cursor moved before the write.
    std::optional<std::string> before_glide;
    auto observation = pointer::observe_agent_cursor([&](const std::string& k, const pointer::CursorUpdate& u) {
      if (k != key) return;
      if (std::holds_alternative<pointer::GlideFrameUpdate>(u)) {
        auto v = atspi::read_value(target->second);
        if (v && *v) before_glide = **v;
      }
      std::lock_guard lock(mu);
      updates.push_back(u);
    });
    Json args{{"pid", pid_}, {"element_token", target->first}, {"value", c.value}};
    args.update(c.cursor);
    auto r = call_tool(*tool, args);
    ASSERT_FALSE(r.error()) << c.name << ": " << result_text(r);
    EXPECT_EQ(structured(r)["verified"], true) << c.name << ": " << structured(r).dump();
    auto now = atspi::read_value(target->second);
    ASSERT_TRUE(now && *now) << c.name;
    EXPECT_EQ(**now, c.value) << c.name;

    EXPECT_EQ(before_glide, std::string(c.before)) << c.name;
    std::lock_guard lock(mu);
    ASSERT_EQ(updates.size(), 2u) << c.name;
    auto* window = std::get_if<pointer::WindowUpdate>(&updates[0]);
    ASSERT_TRUE(window) << c.name;
    EXPECT_EQ(window->window, xid_) << c.name;
    auto* glide = std::get_if<pointer::GlideFrameUpdate>(&updates[1]);
    ASSERT_TRUE(glide) << c.name;
    EXPECT_GE(glide->point.first, box->x) << c.name;
    EXPECT_LE(glide->point.first, box->x + box->width) << c.name;
    EXPECT_GE(glide->point.second, box->y) << c.name;
    EXPECT_LE(glide->point.second, box->y + box->height) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

// The list row "Green" has no write route. The answer names what the
// keyboard fallback would need; only on X11 does it suggest the foreground.
TEST_F(Walk16sValueGlide, NoKeyboardFallbackWhereTheSessionCannotTypeIntoTheField) {
  ASSERT_FALSE(input::uinput_route_usable()) << "this machine has a writable uinput device";
  WindowReadRequest request;
  request.pid = pid_;
  request.window_id = xid_;
  request.timeout = 20s;
  auto read = read_window_elements(request, *context_->snapshots, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.text;
  std::string green;
  for (const auto& e : read.elements) {
    if (e.role == "list item" && e.name == std::string("Green")) green = e.token;
  }
  ASSERT_FALSE(green.empty()) << read.text;
  auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string("W16 Values"));
  ASSERT_TRUE(frame);
  auto list = find_element(frame->ref, "list box");
  ASSERT_TRUE(list);
  auto tool = tools::make_set_value_tool(context_);
  struct Case {
    const char* name;
    bool wayland;
    std::optional<std::string> mode;
    const char* needs;
    bool escalation;
  } cases[] = {
      {"X11, no mode", false, std::nullopt,
       "the focus-free real-input route (a writable /dev/uinput), or delivery_mode:\"foreground\"", true},
      {"X11, background", false, std::string("background"),
       "the focus-free real-input route (a writable /dev/uinput), or delivery_mode:\"foreground\"", true},
      {"Wayland, no mode", true, std::nullopt, "an X11 session", false},
      {"Wayland, foreground", true, std::string("foreground"), "an X11 session", false},
  };
  for (const auto& c : cases) {
    std::optional<WaylandSessionScope> wayland;
    if (c.wayland) wayland.emplace();
    ASSERT_EQ(session::cached_wayland_session().native(), c.wayland) << c.name;
    Json args{{"pid", pid_}, {"element_token", green}, {"value", "x"}};
    if (c.mode) args["delivery_mode"] = *c.mode;
    auto r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << c.name;
    const Json s = structured(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    std::vector<std::string> expected_keys{"code", "detail", "effect"};
    if (c.escalation) expected_keys.push_back("escalation");
    EXPECT_EQ(keys, expected_keys) << c.name << ": " << s.dump();
    EXPECT_EQ(s["code"], "set_value_unavailable") << c.name;
    EXPECT_EQ(s["effect"], "none") << c.name;
    const std::string detail = s.value("detail", "");
    const std::string tail = std::string("; the keyboard fallback needs ") + c.needs;
    ASSERT_GE(detail.size(), tail.size()) << c.name;
    EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << c.name;
    EXPECT_EQ(detail.rfind("no_value_route", 0), 0u) << c.name << ": " << detail;
    EXPECT_EQ(result_text(r), "set_value: element [" + green.substr(green.find(':') + 1) +
                                  "] has no accessibility write route and no keyboard fallback is available: " +
                                  detail + ".")
        << c.name;
    if (c.escalation) {
      EXPECT_EQ(s["escalation"].dump(),
                R"({"recommended":"foreground","reason":"click the field and type the value with )"
                R"(delivery_mode:\"foreground\""})")
          << c.name;
    }
  }
  // Nothing was picked: the list still has its first row selected.
  auto red = find_element(list->ref, "list item", std::string("Red"));
  ASSERT_TRUE(red);
  auto proxy = atspi::bounded_accessible_proxy(connection(), red->ref);
  ASSERT_TRUE(proxy.ok());
  auto state = atspi::bounded_get_state(proxy.value());
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state.value().has(atspi::state::selected));
}

}  // namespace
}  // namespace kiv::platform::test
