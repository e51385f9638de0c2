// The targeted text write for an application whose accessibility layer
// echoes writes that its renderer may never see: the write is judged by the
// call's answer alone, and nothing is read back after it. A stand-in text
// element on the accessibility bus keeps the calls it gets and, like an
// echo that proves nothing, drops what is inserted; the default check reads
// it back and finds the text missing.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "element/member_call.hpp"
#include "element/editable_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

class DroppingTextElement {
 public:
  explicit DroppingTextElement(const std::string& bus_address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    object_ = sdbus::createObject(*connection_, "/org/kiv/smallfix/entry");
    const char* acc = "org.a11y.atspi.Accessible";
    const char* txt = "org.a11y.atspi.Text";
    const char* edit = "org.a11y.atspi.EditableText";
    object_->registerMethod("GetRoleName").onInterface(acc).implementedAs([this] {
      note("GetRoleName");
      return std::string("entry");
    });
    object_->registerMethod("GetInterfaces").onInterface(acc).implementedAs([this] {
      note("GetInterfaces");
      return std::vector<std::string>{acc_name, txt_name, edit_name};
    });
    object_->registerMethod("GetState").onInterface(acc).implementedAs([this] {
      note("GetState");
      // editable (7), enabled (8), sensitive (24)
      return std::vector<std::uint32_t>{(1u << 7) | (1u << 8) | (1u << 24), 0u};
    });
    object_->registerProperty("Name").onInterface(acc).withGetter([] { return std::string("Search"); });
    object_->registerProperty("CharacterCount").onInterface(txt).withGetter([this] {
      note("CharacterCount");
      return std::int32_t{0};
    });
    object_->registerProperty("CaretOffset").onInterface(txt).withGetter([this] {
      note("CaretOffset");
      return std::int32_t{0};
    });
    object_->registerMethod("GetText").onInterface(txt).implementedAs([this](std::int32_t, std::int32_t) {
      note("GetText");
      return std::string();
    });
    object_->registerMethod("InsertText").onInterface(edit).implementedAs(
        [this](std::int32_t, std::string, std::int32_t) {
          note("InsertText");
          return true;
        });
    object_->registerMethod("SetTextContents").onInterface(edit).implementedAs([this](std::string) {
      note("SetTextContents");
      return true;
    });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~DroppingTextElement() {
    connection_->leaveEventLoop();
    object_.reset();
  }
  atspi::AtspiObjectRef ref() const { return {connection_->getUniqueName(), "/org/kiv/smallfix/entry"}; }
  // The calls after the first InsertText.
  std::vector<std::string> after_insert() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& c : calls_) {
      if (seen) out.push_back(c);
      if (c == "InsertText") seen = true;
    }
    return out;
  }
  int inserts() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), "InsertText"));
  }

 private:
  static constexpr const char* acc_name = "org.a11y.atspi.Accessible";
  static constexpr const char* txt_name = "org.a11y.atspi.Text";
  static constexpr const char* edit_name = "org.a11y.atspi.EditableText";
  void note(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
  }
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(SmallfixAnswerOnlyWrite, EchoingApplicationsGetNoReadBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  struct Case {
    const char* what;
    bool with_facts;
    element::WriteCheck check;
    bool written;
  };
  const Case cases[] = {
      {"read back, facts asked first", true, element::WriteCheck::read_back, false},
      {"read back, general write", false, element::WriteCheck::read_back, false},
      {"answer only, facts asked first", true, element::WriteCheck::answer_only, true},
      {"answer only, general write", false, element::WriteCheck::answer_only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DroppingTextElement entry(shared_desktop().atspi_bus_address());
    element::FocusTarget target{entry.ref(), std::nullopt, std::nullopt};
    Result<Done> typed = fail("not run");
    std::optional<element::WrittenText> read_back;
    if (c.with_facts) {
      auto facts = element::read_text_element_facts(entry.ref(), "hello");
      ASSERT_TRUE(facts) << facts.error().message();
      typed = element::type_into_editable(1, target, "hello", *facts, &read_back, c.check);
    } else {
      typed = element::type_into_editable(1, target, "hello", c.check);
    }
    EXPECT_EQ(entry.inserts(), 1);
    if (c.written) {
      EXPECT_TRUE(typed) << typed.error().message();
      EXPECT_EQ(entry.after_insert(), std::vector<std::string>{});
      EXPECT_FALSE(read_back);
    } else {
      // The dropped text is found missing: the write may have landed, so
      // no second write follows.
      ASSERT_FALSE(typed);
      EXPECT_EQ(typed.error().kind(), ErrorKind::input_may_have_landed) << typed.error().message();
      auto after = entry.after_insert();
      EXPECT_NE(std::find(after.begin(), after.end(), "GetText"), after.end());
    }
  }
}

// Through the tool: a target process of the Chromium family (a renderer's
// command line) whose element token names the GTK fixture's entry. The text
// lands (read back here by the test), and the answer is the unverified one.
TEST(SmallfixAnswerOnlyWrite, ChromiumFamilyTargetIsAnsweredUnverified) {
  ASSERT_TRUE(x11_fixture_desktop());
  ShellChild chromium("sleep 60; : --type=renderer");
  ASSERT_GT(chromium.pid(), 0);
  const auto renderer = static_cast<std::uint32_t>(chromium.pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto before = atspi::read_value(entry->ref);
  ASSERT_TRUE(before && *before);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("smallfix-chromium");
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{entry->ref.bus_name, entry->ref.path};
  cached.role = "text";
  cached.name = entry->name;
  auto table = std::make_shared<core::ElementTable>();
  (*table)[3] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(renderer), 77, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  auto tool = keyboard::make_type_text_tool(context);
  auto r = call_tool(*tool, Json{{"pid", renderer},
                                 {"element_token", core::element_token_text(stored->key, 3)},
                                 {"text", "zq"},
                                 {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("\xF0\x9F\x93\xA8 Sent (unverified) 2 character(s) (", 0), 0u) << result_text(r);
  auto s = structured(r);
  EXPECT_EQ(s.value("effect", ""), "unverifiable") << s.dump();
  EXPECT_FALSE(s.value("verified", true)) << s.dump();
  EXPECT_FALSE(s.contains("readback")) << s.dump();
  EXPECT_EQ(s["escalation"].value("recommended", ""), "px") << s.dump();
  auto after = atspi::read_value(entry->ref);
  ASSERT_TRUE(after && *after);
  EXPECT_NE((**after).find("zq"), std::string::npos) << **after;
  // The fixture's entry is shared: its text is put back.
  auto proxy = atspi::bounded_accessible_proxy(connection(), entry->ref);
  ASSERT_TRUE(proxy.ok());
  auto proxies = atspi::bounded_get_proxies(proxy.value());
  ASSERT_TRUE(proxies.ok());
  auto editable = proxies.value().accessible.as("org.a11y.atspi.EditableText");
  auto restored = element::bounded_member_call<bool>(editable, "SetTextContents", **before);
  EXPECT_TRUE(restored.ok() && restored.value());
}

}  // namespace
}  // namespace kiv::platform::test
