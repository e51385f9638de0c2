// set_value's published schema carries the shared delivery-mode property,
// and on the X11 fixture the call's agent cursor goes to the element, naming
// its window, before the value is written (read back over AT-SPI).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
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

}  // namespace
}  // namespace kiv::platform::test
