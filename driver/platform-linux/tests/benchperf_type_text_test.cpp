// type_text into a named element with the element asked once: the refusals
// that the element's states decide (an insensitive field), the write read
// back once and that read-back as the evidence (it equals a fresh read of
// the field), a gone element; and the part of the write's read-back that
// stands for a read of the element.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "atspi/native/children.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/editable_insert.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(WrittenTextRead, TheReadOfTheElementIsCutFromTheWritesReadBack) {
  atspi::InterfaceSet text_field;
  text_field.add(atspi::Iface::text);
  text_field.add(atspi::Iface::editable_text);
  atspi::InterfaceSet spin = text_field;
  spin.add(atspi::Iface::value);
  const std::string accented = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four characters, eight bytes
  struct Case {
    const char* what;
    std::string role;
    std::optional<atspi::InterfaceSet> interfaces;
    std::int32_t characters;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"short text, whole", "text", text_field, 5, "hello", std::string("hello")},
      {"long text, its first 4096", "text", text_field, 5000, std::string(5000, 'a'), std::string(4096, 'a')},
      {"a terminal, its last 4096 characters", "terminal", text_field, 4100, accented + std::string(4096, 'b'),
       std::string(4096, 'b')},
      {"a terminal's end beyond the read-back", "terminal", text_field, 70000, std::string(65536, 'c'), std::nullopt},
      {"an element with a Value is read as a value", "spin button", spin, 2, "42", std::nullopt},
      {"unknown interfaces", "text", std::nullopt, 2, "ab", std::nullopt},
      {"accented text counts characters", "text", text_field, 6, accented + "zz", accented + "zz"},
  };
  for (const auto& c : cases) {
    element::TextElementFacts facts;
    facts.role = c.role;
    facts.interfaces = c.interfaces;
    EXPECT_EQ(element::text_read_from_write(facts, {c.characters, c.text}), c.expected) << c.what;
  }
  // Unknown states are neither disabled nor read-only.
  element::TextElementFacts unknown;
  EXPECT_FALSE(unknown.disabled());
  EXPECT_FALSE(unknown.read_only());
}

class TypeTextNamedOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", "Values");
    ASSERT_NE(xid_, 0u);
    store_ = std::make_shared<core::SnapshotStore>("benchperf-type-text-test");
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = store_;
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    read_ = read_window_elements(request, *store_, std::nullopt);
    ASSERT_TRUE(read_.snapshot_key) << read_.text;
  }
  void TearDown() override { shared_desktop().fixture_command("close Values"); }

  // A text field of the window by its text: its row and its address.
  struct Field {
    const WindowElement* row = nullptr;
    AtspiObjectRef ref;
  };
  std::optional<Field> field(const std::string& value) {
    Field f;
    for (const auto& e : read_.elements)
      if (e.role == "text" && e.value.value_or("") == value) f.row = &e;
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string("Values"));
    auto ref = frame ? text_field(frame->ref, value) : std::nullopt;
    if (!f.row || !ref) {
      ADD_FAILURE() << "no text field \"" << value << "\" in\n" << read_.text;
      return std::nullopt;
    }
    f.ref = *ref;
    return f;
  }
  // GTK leaves entries unnamed: the field below `root` that holds `value`.
  std::optional<AtspiObjectRef> text_field(const AtspiObjectRef& root, const std::string& value, int depth = 0) {
    if (depth > 20) return std::nullopt;
    auto children = atspi::read_children(connection(), root);
    if (!children.ok()) return std::nullopt;
    for (const auto& child : children.value()) {
      auto proxy = atspi::bounded_accessible_proxy(connection(), child);
      if (!proxy.ok()) continue;
      auto role = atspi::bounded_get_role_name(proxy.value());
      if (role.ok() && role.value() == "text" && now(child) == value) return child;
      if (auto deeper = text_field(child, value, depth + 1)) return deeper;
    }
    return std::nullopt;
  }
  core::ToolResult type(const Field& f, const std::string& text) {
    auto tool = keyboard::make_type_text_tool(context_);
    return call_tool(*tool, {{"pid", pid_}, {"window_id", xid_}, {"text", text}, {"element_token", f.row->token}});
  }
  static std::string now(const AtspiObjectRef& ref) {
    auto v = atspi::read_value(ref);
    return v && *v ? **v : std::string("<unreadable>");
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::shared_ptr<core::SnapshotStore> store_;
  std::shared_ptr<core::PlatformToolContext> context_;
  WindowRead read_;
};

TEST_F(TypeTextNamedOnce, StatesRefuseReadBackIsTheEvidenceAndAGoneElementIsStale) {
  auto hello = field("hello");
  auto locked = field("locked");
  ASSERT_TRUE(hello && locked);

  // An insensitive field is refused before anything is sent to it.
  auto refused = type(*locked, "open");
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(structured(refused)["code"], "element_disabled") << result_text(refused);
  EXPECT_EQ(now(locked->ref), "locked");

  // The write's own read-back is the evidence: it is what the field holds.
  const std::string typed = " w\xC3\xB6rld \xF0\x9F\x8E\x89";
  auto written = type(*hello, typed);
  ASSERT_FALSE(written.error()) << result_text(written);
  EXPECT_EQ(structured(written)["effect"], "confirmed") << structured(written).dump();
  const std::string field_text = now(hello->ref);
  EXPECT_NE(field_text.find(typed), std::string::npos) << field_text;
  EXPECT_NE(field_text.find("hello"), std::string::npos) << field_text;
  EXPECT_EQ(structured(written)["readback"], field_text);
  EXPECT_EQ(keyboard::read_element_text(hello->ref), std::optional<std::string>(field_text));

  // Once the window is gone its element token is stale and nothing is typed.
  shared_desktop().fixture_command("close Values");
  auto gone = type(*hello, "late");
  EXPECT_TRUE(gone.error());
  EXPECT_EQ(structured(gone)["code"], "stale_element_token") << result_text(gone);
}

}  // namespace
}  // namespace kiv::platform::test
