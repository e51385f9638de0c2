// Typing into a named element through EditableText on the test desktop: the
// text lands and reads back, a read-only field keeps its text, a refused
// insert never replaces what a field holds, a changed index is refused;
// the element step before compositor input; the synthetic focus request;
// the focused-cell report of a press.
#include <xcb/xcb.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "element/editable_insert.hpp"
#include "element/keyboard_steps.hpp"
#include "element/synthetic_focus.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_entry.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

class TypingInto : public ::testing::Test {
 protected:
  // A fresh window per test: the tests change its fields.
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    xid_ = open_fixture_window("typing", "Typing Targets");
    ASSERT_NE(xid_, 0u);
    session::detect_wayland_session();
    pid_ = static_cast<std::int32_t>(shared_desktop().fixture_pid());
  }
  // A text element of the window by its text, with its row in a walk of the
  // whole process (the numbering of the index route).
  std::optional<walk::SnapshotElement> field(const std::string& text) {
    walk::SnapshotRequest r;
    r.pid = static_cast<std::uint32_t>(pid_);
    r.window_id = 0;
    r.timeout = 20s;
    auto s = walk::walk_tree_with_retry(r);
    for (const auto& e : s.elements) {
      if (e.role == "text" && e.value.value_or("") == text && e.object_ref) return e;
    }
    ADD_FAILURE() << "no text \"" << text << "\" in\n" << s.tree_markdown;
    return std::nullopt;
  }
  static std::string text_of(const AtspiObjectRef& ref) {
    auto v = atspi::read_value(ref);
    return v && *v ? **v : std::string("<unreadable>");
  }
  static element::FocusTarget at(const walk::SnapshotElement& e) {
    return {e.object_ref, e.row, element::RecordedElement{e.role, e.name.value_or("")}};
  }
  void TearDown() override {
    if (xid_ != 0) shared_desktop().fixture_command("close Typing Targets");
  }
  std::uint64_t xid_ = 0;
  std::int32_t pid_ = 0;
};

TEST_F(TypingInto, TextLandsWhereItIsAllowedAndNowhereElse) {
  auto empty = field("");
  ASSERT_TRUE(empty);
  auto typed = element::type_into_editable(pid_, at(*empty), "hi th\xC3\xA9re");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  EXPECT_EQ(text_of(*empty->object_ref), "hi th\xC3\xA9re");

  auto filled = field("abc");
  ASSERT_TRUE(filled);
  auto added = element::type_into_editable(pid_, at(*filled), "XY");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  const std::string now = text_of(*filled->object_ref);
  EXPECT_EQ(now.size(), 5u) << now;
  EXPECT_NE(now.find("XY"), std::string::npos) << now;
  EXPECT_NE(now.find('a'), std::string::npos) << now;  // the field's own text is kept

  // A read-only field answers writes with true and keeps its text: nothing
  // is sent, and the index route does not try again.
  auto kept = field("kept");
  ASSERT_TRUE(kept);
  auto refused = element::type_into_editable(pid_, at(*kept), "zz");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("not writable"), std::string::npos) << refused.error().message();
  EXPECT_EQ(text_of(*kept->object_ref), "kept");
}

TEST_F(TypingInto, RoutesAndRefusals) {
  struct Case {
    const char* what;
    bool address, index, recorded_right;
    std::string error;  // empty: written
    ErrorKind kind = ErrorKind::plain;
  };
  auto empty = field("");
  ASSERT_TRUE(empty);
  const AtspiObjectRef gone{empty->object_ref->bus_name, "/org/a11y/atspi/accessible/999999"};
  const Case cases[] = {
      {"nothing to find it by", false, false, false, "observed element has no D-Bus address",
       ErrorKind::cached_element_gone},
      {"gone address, no index", true, false, false, "", ErrorKind::cached_element_gone},
      {"gone address, index of another element", true, true, false, "", ErrorKind::cached_element_gone},
      {"gone address, index still the element", true, true, true, ""},
  };
  for (const auto& c : cases) {
    element::FocusTarget t;
    if (c.address) t.address = gone;
    if (c.index) {
      t.index = empty->row;
      t.recorded = c.recorded_right ? element::RecordedElement{empty->role, empty->name.value_or("")}
                                    : element::RecordedElement{"push button", "Other"};
    }
    auto r = element::type_into_editable(pid_, t, "q");
    const bool expect_written = c.index && c.recorded_right;
    EXPECT_EQ(r.has_value(), expect_written) << c.what << ": " << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().message();
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message(), c.error) << c.what;
      }
    }
  }
  EXPECT_NE(text_of(*empty->object_ref).find('q'), std::string::npos);
}

TEST_F(TypingInto, ElementStepSendsNothingWhenTheElementIsNotFocused) {
  auto app = application_of(static_cast<std::uint32_t>(pid_));
  ASSERT_TRUE(app);
  auto note = find_element(app->app.ref, "label", std::string("Note"));
  ASSERT_TRUE(note);
  element::StepTarget target{static_cast<std::uint32_t>(pid_), xid_,
                             element::FocusTarget{note->ref, 3, std::nullopt}};
  auto stepped = element::guarded_focus_then_send_input(std::vector<std::string>{"a"}, target);
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message(), "AT-SPI Component.GrabFocus returned false for element 3");
  auto typed = element::focus_element_then_niri_type("abc", 0, target);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message(), "AT-SPI Component.GrabFocus returned false for element 3");
  // No element: nothing to focus.
  EXPECT_TRUE(element::focus_step({static_cast<std::uint32_t>(pid_), xid_, std::nullopt}).has_value());
}

TEST(ElementText, Lengths) {
  struct Case {
    std::string text;
    std::int32_t utf16;
    std::size_t characters;
  };
  const Case cases[] = {{"", 0, 0}, {"abc", 3, 3}, {"\xC3\xA9t\xC3\xA9", 3, 3}, {"\xE2\x82\xAC", 1, 1},
                        {"a\xF0\x9F\x98\x80" "b", 4, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(element::utf16_length(c.text), c.utf16) << c.text;
    EXPECT_EQ(element::split_characters(c.text).size(), c.characters) << c.text;
  }
  EXPECT_EQ(element::split_characters("a\xF0\x9F\x98\x80").back(), "\xF0\x9F\x98\x80");
}

TEST(ElementText, RecordedIdentityOfAReWalkedElement) {
  const element::RecordedElement field{"text", "Filled"};
  struct Case {
    const char* role;
    const char* name;
    bool same;
  };
  // An element without a name of its own was shown under a derived label.
  const Case cases[] = {{"text", "Filled", true}, {"text", "", true},      {"text", " ", true},
                        {"text", "Other", false}, {"label", "Filled", false}, {"label", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(element::matches_recorded(c.role, c.name, field), c.same) << c.role << " \"" << c.name << "\"";
}

TEST(SyntheticFocus, RequestBytesAndDelivery) {
  const std::uint32_t w = 0x01a00007;
  const auto bytes = element::synthetic_focus_request(w, {element::kFocusInCode, element::kNotifyNonlinear, 0, w, 0});
  std::array<std::uint8_t, 44> expected{};
  const std::uint16_t length = 11;
  const std::uint32_t mask = 0x00200000;
  expected[0] = 25;
  std::memcpy(&expected[2], &length, 2);
  std::memcpy(&expected[4], &w, 4);
  std::memcpy(&expected[8], &mask, 4);
  expected[12] = 9;
  expected[13] = 3;
  std::memcpy(&expected[16], &w, 4);
  EXPECT_EQ(bytes, expected);

  // On the X server: a window of this test that listens for focus changes
  // gets exactly that event, marked as sent.
  ASSERT_TRUE(x11_fixture_desktop());
  auto listener = x11::XConnection::open();
  auto sender = x11::XConnection::open();
  ASSERT_TRUE(listener && sender);
  const xcb_window_t win = xcb_generate_id(listener->get());
  const std::uint32_t events[] = {XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(listener->get(), XCB_COPY_FROM_PARENT, win, listener->root(), 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
  ASSERT_TRUE(listener->sync());
  auto sent = element::send_synthetic_focus_event(*sender, win,
                                                  {element::kFocusOutCode, element::kNotifyNonlinear, 0, win, 0});
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_GT(*sent, 0u);
  ASSERT_TRUE(sender->sync());
  xcb_generic_event_t* ev = nullptr;
  for (int i = 0; i < 100 && ev == nullptr; ++i) {
    ev = xcb_poll_for_event(listener->get());
    if (ev == nullptr) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(ev, nullptr);
  const auto* focus = reinterpret_cast<xcb_focus_out_event_t*>(ev);
  EXPECT_EQ(ev->response_type, 10 | 0x80);  // FocusOut, sent by a client
  EXPECT_EQ(focus->detail, element::kNotifyNonlinear);
  EXPECT_EQ(focus->event, win);
  EXPECT_EQ(focus->mode, 0);
  std::free(ev);
  xcb_destroy_window(listener->get(), win);
  (void)listener->sync();
}

}  // namespace
}  // namespace kiv::platform::test
