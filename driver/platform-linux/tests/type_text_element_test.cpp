// type_text with a named element on the test desktop: the text goes into
// that element through EditableText and reads back exactly, a read-only
// field is refused and keeps its text, and the person's pointer and
// keyboard focus stay where they were.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "input/mpx_pool.hpp"
#include "input/mpx_actions.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "person_window_support.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "walk/snapshot_entry.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr const char* kSession = "named-typing";

class TypeTextIntoElement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    session::detect_wayland_session();
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>();
    xid_ = open_fixture_window("typing", "Named Typing");
    ASSERT_NE(xid_, 0u);
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  }
  void TearDown() override {
    if (xid_ != 0) shared_desktop().fixture_command("close Named Typing");
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx(kSession);
  }

  // The window's text field holding `text`.
  std::optional<walk::SnapshotElement> field(const std::string& text) {
    walk::SnapshotRequest r;
    r.pid = pid_;
    r.window_id = xid_;
    r.timeout = 20s;
    auto s = walk::walk_tree_with_retry(r);
    for (const auto& e : s.elements)
      if (e.role == "text" && e.value.value_or("") == text && e.object_ref) return e;
    ADD_FAILURE() << "no text \"" << text << "\" in\n" << s.tree_markdown;
    return std::nullopt;
  }
  // The field's token, as a window read would print it.
  std::string token_of(const walk::SnapshotElement& e) {
    core::ElementTable table;
    core::CachedElement c;
    c.accessible = core::AccessibleRef{e.object_ref->bus_name, e.object_ref->path};
    c.role = e.role;
    c.name = e.name.value_or("");
    const std::uint64_t row = e.row.value_or(0);
    table[row] = c;
    auto stored = context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), xid_,
                                                      std::make_shared<const core::ElementTable>(std::move(table)),
                                                      std::nullopt, core::ScreenshotInput{}, true);
    EXPECT_TRUE(stored);
    return core::element_token_text(stored ? stored->key : 0, row);
  }
  static std::string text_of(const AtspiObjectRef& ref) {
    auto v = atspi::read_value(ref);
    return v && *v ? **v : std::string("<unreadable>");
  }
  std::pair<int, int> pointer() {
    auto* reply = xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr);
    if (!reply) return {-1, -1};
    std::pair<int, int> at{reply->root_x, reply->root_y};
    free(reply);
    return at;
  }
  // The top-level window that holds the X input focus.
  xcb_window_t focus_top() {
    auto f = input::read_person_focus(*conn_);
    if (!f) return 0;
    auto chain = x11::window_ancestors(*conn_, f->focus);
    return chain.empty() ? 0 : chain.back();
  }

  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::uint64_t xid_ = 0;
  std::uint32_t pid_ = 0;
};

TEST_F(TypeTextIntoElement, TextGoesIntoTheNamedFieldOnlyAndTheFocusStays) {
  struct Case {
    const char* field;  // the field's text before
    std::string typed;
    std::string code;   // empty: written
    std::string after;  // the field's text after, with the typed text taken out
  };
  const Case cases[] = {
      {"", "hi th\xC3\xA9re \xF0\x9F\x8E\x89", "", ""},
      {"abc", "XY", "", "abc"},
      {"kept", "zz", "element_read_only", "kept"},
  };
  auto type = keyboard::make_type_text_tool(context_);
  const xcb_window_t person = open_person_window(*conn_, {1200, 700});
  ASSERT_NE(person, 0u);
  const auto parked = pointer();
  const xcb_window_t focused = focus_top();
  ASSERT_NE(focused, 0u);
  for (const auto& c : cases) {
    auto e = field(c.field);
    ASSERT_TRUE(e && e->row) << c.field;
    const Json args = {{"pid", pid_},
                       {"window_id", xid_},
                       {"session", kSession},
                       {"text", c.typed},
                       {"element_token", token_of(*e)}};
    auto r = call_tool(*type, args);
    const std::string now = text_of(*e->object_ref);
    if (c.code.empty()) {
      ASSERT_FALSE(r.error()) << c.field << ": " << result_text(r);
      EXPECT_EQ(structured(r)["effect"], "confirmed") << to_text(structured(r));
      EXPECT_EQ(structured(r)["path"], "ax");
      EXPECT_NE(result_text(r).find("(via targeted AT-SPI); it reads back"), std::string::npos) << result_text(r);
      const auto at = now.find(c.typed);
      ASSERT_NE(at, std::string::npos) << now;
      EXPECT_EQ(std::string(now).erase(at, c.typed.size()), c.after) << now;
    } else {
      EXPECT_TRUE(r.error()) << c.field;
      EXPECT_EQ(structured(r)["code"], c.code) << result_text(r);
      EXPECT_EQ(structured(r)["effect"], "refused");
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(now, c.after);
      EXPECT_EQ(text_of(*e->object_ref), c.after);
    }
    EXPECT_EQ(pointer(), parked) << c.field << ": the person's pointer moved";
    EXPECT_EQ(focus_top(), focused) << c.field << ": the person's keyboard focus moved";
  }
}

}  // namespace
}  // namespace kiv::platform::test
