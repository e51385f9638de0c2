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

#include "desktop_support.hpp"
#include "element/editable_insert.hpp"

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

}  // namespace
}  // namespace kiv::platform::test
