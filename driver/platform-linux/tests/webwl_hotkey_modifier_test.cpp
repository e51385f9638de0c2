// The chord tools' modifier names: the ten names (any letter case) are
// modifiers on every road that presses a chord, each held as the same key;
// any other name (option, opt, altgr, hyper, ...) is no modifier. In a hotkey
// `keys` list such a name counts as a key: before the chord's key it is not
// sent (the chord's key goes alone and its text says so), as the chord's key
// it is refused as an unknown key with nothing sent; read back from the
// fixture's entry over AT-SPI.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor/keyboard_backends.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "desktop_support.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/chord_road.hpp"
#include "keyboard/key_chord.hpp"
#include "keyboard/key_input.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kControl = 0xFFE3, kShift = 0xFFE1, kAlt = 0xFFE9, kSuper = 0xFFEB;

TEST(HotkeyModifierNames, TheTenNamesInAnyCaseAreTheSameModifierOnEveryRoad) {
  struct Case {
    const char* name;
    std::uint32_t keysym;
    const char* backend;   // the Wayland keyboard back ends' word
    const char* injected;  // the driver's compositor's word
  } cases[] = {
      {"ctrl", kControl, "ctrl", "ctrl"},       {"CTRL", kControl, "ctrl", "ctrl"},
      {"control", kControl, "ctrl", "ctrl"},    {"Control", kControl, "ctrl", "ctrl"},
      {"shift", kShift, "shift", "shift"},      {"SHIFT", kShift, "shift", "shift"},
      {"alt", kAlt, "alt", "alt"},              {"Alt", kAlt, "alt", "alt"},
      {"meta", kSuper, "logo", "meta"},         {"Meta", kSuper, "logo", "meta"},
      {"super", kSuper, "logo", "meta"},        {"SUPER", kSuper, "logo", "meta"},
      {"win", kSuper, "logo", "meta"},          {"Win", kSuper, "logo", "meta"},
      {"windows", kSuper, "logo", "meta"},      {"Windows", kSuper, "logo", "meta"},
      {"cmd", kSuper, "logo", "meta"},          {"CMD", kSuper, "logo", "meta"},
      {"command", kSuper, "logo", "meta"},      {"Command", kSuper, "logo", "meta"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(keyboard::is_command_modifier(c.name)) << c.name;
    EXPECT_EQ(keyboard::modifier_keysym(c.name), c.keysym) << c.name;
    auto chord = keyboard::chord_keysyms("a", {c.name});
    ASSERT_TRUE(chord) << c.name;
    EXPECT_EQ(chord->modifiers, std::vector<std::uint32_t>{c.keysym}) << c.name;
    EXPECT_EQ(compositor::normalized_modifier(c.name), std::optional<std::string>(c.backend)) << c.name;
    auto line = compositor::kiv_compositor_hotkey_line(7, {c.name, "a"});
    ASSERT_TRUE(line) << c.name << ": " << line.error().message();
    EXPECT_EQ(*line, std::string("h root:7 ") + c.injected + " a") << c.name;
    // A Super chord is a window-manager binding whichever name holds Super.
    if (c.keysym == kSuper)
      EXPECT_EQ(keyboard::classify_wm_chord("d", {c.name}), keyboard::WmChordPlan::refuse) << c.name;
  }
  // One key held once, however many names say it.
  auto same = keyboard::chord_keysyms("a", {"cmd", "Windows", "super"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->modifiers, std::vector<std::uint32_t>{kSuper});
  // A key text splits only at these names.
  EXPECT_EQ(keyboard::parse_key_combo("Command+Windows+q").modifiers, (std::vector<std::string>{"Command", "Windows"}));

  for (const char* other : {"option", "Option", "OPT", "opt", "altgr", "hyper", "mod4", "ctl", "cntrl", ""}) {
    EXPECT_FALSE(keyboard::is_command_modifier(other)) << other;
    EXPECT_FALSE(keyboard::modifier_keysym(other)) << other;
    auto chord = keyboard::chord_keysyms("a", {other});
    ASSERT_FALSE(chord) << other;
    EXPECT_EQ(chord.error().message(), std::string("Unknown modifier: ") + other);
    EXPECT_EQ(keyboard::parse_key_combo(std::string(other) + "+a").key, std::string(other) + "+a") << other;
  }
}

constexpr const char* kSession = "webwl-hotkey";

class HotkeyUnknownName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
    window_ = kiv::testing::shared_desktop().fixture_xid();
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("webwl-hotkey");
    entry_ = fixture_element("text");
    ASSERT_TRUE(entry_);
    saved_ = text();
  }
  void TearDown() override {
    if (entry_) set_text(saved_);
    input::release_session_mpx(kSession);
  }
  std::string text() {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry_->ref).value());
    auto t = atspi::bounded_text_proxy(proxies.value());
    if (!t.ok()) return "<no text>";
    auto read = atspi::bounded_get_text(t.value(), 0, -1);
    return read.ok() ? read.value() : std::string("<unreadable>");
  }
  void set_text(const std::string& value) {
    auto m = *connection().bus->new_call(entry_->ref.bus_name, entry_->ref.path, "org.a11y.atspi.EditableText",
                                         "SetTextContents");
    m << value;
    (void)connection().bus->call(m, 3s);
  }
  // The entry's token, as a window read would print it; the keys go to it.
  std::string entry_token() {
    core::ElementTable table;
    core::CachedElement e;
    e.accessible = core::AccessibleRef{entry_->ref.bus_name, entry_->ref.path};
    e.role = "text";
    e.name = entry_->name;
    table[3] = e;
    auto stored = context_->snapshots->store_snapshot(static_cast<std::int32_t>(pid_), window_,
                                                      std::make_shared<const core::ElementTable>(std::move(table)),
                                                      std::nullopt, core::ScreenshotInput{}, true);
    EXPECT_TRUE(stored);
    return core::element_token_text(stored ? stored->key : 0, 3);
  }
  std::string text_soon(const std::string& want) {
    std::string now;
    for (int i = 0; i < 60; ++i) {
      now = text();
      if (now == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  }

  std::uint32_t pid_ = 0;
  std::uint64_t window_ = 0;
  std::shared_ptr<core::PlatformToolContext> context_;
  std::optional<FoundElement> entry_;
  std::string saved_;
};

TEST_F(HotkeyUnknownName, ANameBeforeTheKeyIsNotSentAndAsTheKeyItIsRefused) {
  auto hotkey = keyboard::make_hotkey_tool(context_);
  const Json target = {{"pid", pid_}, {"window_id", window_}, {"session", kSession}, {"element_token", entry_token()}};

  // "Option" is no modifier: the chord's key is "a", pressed alone, and the
  // chord text shows it without a modifier.
  set_text("");
  Json args = target;
  args["keys"] = {"Option", "a"};
  auto r = call_tool(*hotkey, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Pressed +a on pid " + std::to_string(pid_), 0), 0u) << result_text(r);
  EXPECT_EQ(text_soon("a"), "a");

  // As the chord's key it is no key at all: refused, nothing typed.
  args["keys"] = {"ctrl", "Option"};
  auto refused = call_tool(*hotkey, args);
  EXPECT_TRUE(refused.error());
  EXPECT_NE(result_text(refused).find("Unknown key: Option"), std::string::npos) << result_text(refused);
  // Only modifiers and names that are none: the last such name is the key.
  args["keys"] = {"shift", "opt"};
  auto opt = call_tool(*hotkey, args);
  EXPECT_TRUE(opt.error());
  EXPECT_NE(result_text(opt).find("Unknown key: opt"), std::string::npos) << result_text(opt);
  // All modifiers: no key at all.
  args["keys"] = {"Cmd", "WINDOWS"};
  auto none = call_tool(*hotkey, args);
  EXPECT_EQ(result_text(none), "keys must include at least one non-modifier key.");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(text(), "a");
}

}  // namespace
}  // namespace kiv::platform::test
