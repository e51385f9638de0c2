// The setup page's recognition and the setup's steps against a scripted
// desktop: which page counts as the setup page, what is sent to reach it,
// that the person's clipboard comes back, and that nothing is sent when the
// setting is already as wanted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "browser/existing_profile.hpp"
#include "browser/setup_ui.hpp"

namespace kiv::platform::browser {
namespace {

const SetupRecipe& chromium() { return *setup_recipe_for(core::BrowserProduct::chromium); }

UiNode node(std::string role, std::string name, std::optional<std::size_t> parent = std::nullopt) {
  UiNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.parent = parent;
  n.actions = {"doDefault"};
  n.identity = std::make_pair(atspi::AtspiObjectRef{":1.1", "/x"}, atspi::AtspiObjectRef{":1.1", "/top"});
  return n;
}

// A browser window: frame, address field, document (with its address and
// title) holding a heading and, on the setup page, the checkbox.
UiWalk page(const std::string& address, const std::string& title, bool setup, walk::Tri checked = walk::Tri::no,
            std::optional<std::string> field_text = std::nullopt) {
  UiWalk w;
  w.nodes.push_back(node("frame", title + " - Chromium"));
  auto field = node("entry", "Address and search bar", 0);
  field.text = field_text ? *field_text : address;
  w.nodes.push_back(field);
  auto doc = node("document web", title, 0);
  doc.document_address = address;
  doc.in_web_content = true;
  w.nodes.push_back(doc);
  if (setup) {
    auto h = node("heading", "Remote debugging", 2);
    h.in_web_content = true;
    w.nodes.push_back(h);
    auto box = node("check box", "Allow remote debugging for this browser instance", 2);
    box.in_web_content = true;
    box.checked = checked;
    w.nodes.push_back(box);
  }
  return w;
}

TEST(BrowserSetupPage, Recognition) {
  const std::string url = "chrome://inspect/#remote-debugging";
  struct Case {
    const char* name;
    UiWalk walk;
    bool title_evidence;
    bool shown;
  };
  auto no_address = page(url, "Inspect with Chromium Developer Tools", true);
  no_address.nodes[2].document_address.reset();
  auto title_only = no_address;
  title_only.nodes[1].text = std::string();
  const Case cases[] = {
      {"address and heading", page(url, "Inspect with Chromium Developer Tools", true), false, true},
      {"address in another case", page("CHROME://inspect/#remote-debugging", "x", true), false, true},
      {"another page", page("https://example.test/", "Remote debugging", true), true, false},
      {"no address, the field shows it", no_address, false, true},
      {"no address, title only, evidence allowed", title_only, true, true},
      {"no address, title only, evidence not allowed", title_only, false, false},
      {"no heading", page(url, "Inspect with Chromium Developer Tools", false), true, false},
      {"the person typed elsewhere", page(url, "x", true, walk::Tri::no, std::string("typing")), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_page_shown(c.walk, chromium(), c.title_evidence), c.shown) << c.name;

  auto twice = page(url, "x", true);
  twice.nodes.push_back(twice.nodes.back());
  auto found = find_remote_debugging_checkbox(twice, chromium(), false);
  ASSERT_TRUE(std::holds_alternative<SetupUiError>(found));
  EXPECT_EQ(std::get<SetupUiError>(found).message, "multiple exact remote-debugging checkboxes were exposed");
  auto elsewhere = find_remote_debugging_checkbox(page("https://a.test/", "x", true), chromium(), true);
  EXPECT_FALSE(std::get<std::optional<std::size_t>>(elsewhere));

  // A text field inside the page is no address field.
  auto with_page_field = page(url, "x", true);
  auto inner = node("entry", "Search", 2);
  inner.in_web_content = true;
  with_page_field.nodes.push_back(inner);
  EXPECT_EQ(candidate_address_fields(with_page_field).size(), 1u);
  EXPECT_EQ(setup_recipe_for(core::BrowserProduct::vivaldi), nullptr);
}

// A desktop whose browser shows `current`, reacts to the keys and the
// checkbox action as a browser would, and records everything sent.
struct ScriptedDesk {
  UiWalk current;
  std::vector<std::string> sent;
  std::optional<std::string> clipboard = std::string("the person's text");
  std::vector<std::string> clipboard_writes;
  int walks = 0;
  // Like a browser under load: the paste reads the clipboard only this many
  // walks after ctrl+v (-1: never).
  int paste_after_walks = 0;
  // ctrl+l presses a tab still opening swallows.
  int lost_focus_keys = 0;
  // The new tab's page takes the focus just before the first paste lands.
  bool steal_focus_at_paste = false;
  int paste_pending = 0;
  // Whether the checkbox's accessibility action and a click at its centre
  // change its state (Edge's action does not).
  bool action_toggles = true;
  bool click_toggles = true;
  void toggle() {
    for (auto& c : current.nodes)
      if (c.role == "check box") c.checked = c.checked == walk::Tri::yes ? walk::Tri::no : walk::Tri::yes;
  }
  SetupDesktop desk() {
    SetupDesktop d;
    d.walk = [this](std::uint32_t, std::uint64_t) -> std::variant<UiWalk, SetupUiError> {
      ++walks;
      if (paste_pending > 0 && --paste_pending == 0 && clipboard) current.nodes[1].text = *clipboard;
      return current;
    };
    d.chord = [this](std::uint32_t, std::uint64_t, const std::string& key) -> std::optional<std::string> {
      sent.push_back("ctrl+" + key);
      if (key == "t") current = page("chrome://newtab/", "New Tab", false, walk::Tri::no, std::string());
      if (key == "l" && lost_focus_keys > 0)
        --lost_focus_keys;
      else if (key == "l")
        current.nodes[1].focused = true;
      if (key == "v" && steal_focus_at_paste) {
        steal_focus_at_paste = false;
        current.nodes[1].focused = false;
      } else if (key == "v" && paste_after_walks != 0)
        paste_pending = paste_after_walks;
      else if (key == "v" && clipboard)
        current.nodes[1].text = *clipboard;
      return std::nullopt;
    };
    d.enter = [this](std::uint32_t, std::uint64_t) -> std::optional<std::string> {
      sent.push_back("enter");
      auto typed = current.nodes[1].text.value_or("");
      current = page(typed, "Inspect with Chromium Developer Tools", typed == "chrome://inspect/#remote-debugging");
      return std::nullopt;
    };
    d.address_steps = [this, chord = d.chord](std::uint32_t pid, std::uint64_t window,
                                              const KeySteps& steps) -> std::optional<std::string> {
      for (const auto& step : steps) {
        if (step.kind == KeyStep::Kind::ctrl_chord) {
          if (auto e = chord(pid, window, step.text)) return e;
          continue;
        }
        sent.push_back("type " + step.text);
        current.nodes[1].text = step.text;
      }
      return std::nullopt;
    };
    d.read_clipboard = [this] { return clipboard; };
    d.write_clipboard = [this](const std::string& text) -> std::optional<std::string> {
      clipboard_writes.push_back(text);
      clipboard = text;
      return std::nullopt;
    };
    d.activate = [this](const UiNode& n, std::uint32_t, std::uint64_t) -> std::optional<std::string> {
      sent.push_back("activate " + n.role);
      if (action_toggles) toggle();
      return std::nullopt;
    };
    d.click = [this](std::uint32_t, std::uint64_t, std::int32_t x, std::int32_t y) -> std::optional<std::string> {
      sent.push_back("click " + std::to_string(x) + "," + std::to_string(y));
      if (click_toggles) toggle();
      return std::nullopt;
    };
    d.window_owned = [](std::uint32_t, std::uint64_t) { return true; };
    d.checkbox_wait = std::chrono::milliseconds(500);
    d.navigation_wait = std::chrono::milliseconds(500);
    return d;
  }
};

TEST(BrowserSetupSteps, AlreadyAsWantedSendsNothing) {
  ScriptedDesk s;
  s.current = page("chrome://inspect/#remote-debugging", "x", true, walk::Tri::yes);
  auto r = set_remote_debugging_checkbox(s.desk(), 1, 2, chromium(), true);
  ASSERT_TRUE(std::holds_alternative<SetupState>(r));
  const auto& st = std::get<SetupState>(r);
  EXPECT_FALSE(st.opened_setup_page || st.enabled_remote_debugging || st.injected_global_input ||
               st.foregrounded_window || st.focused_setup_address_field);
  EXPECT_TRUE(s.sent.empty());
}

TEST(BrowserSetupSteps, OpensThePageTicksAndGivesTheClipboardBack) {
  ScriptedDesk s;
  s.current = page("https://mail.test/", "Inbox", false);
  auto r = set_remote_debugging_checkbox(s.desk(), 1, 2, chromium(), true);
  ASSERT_TRUE(std::holds_alternative<SetupState>(r)) << std::get<SetupUiError>(r).message;
  auto st = std::get<SetupState>(r);
  EXPECT_TRUE(st.opened_setup_page && st.enabled_remote_debugging && st.injected_global_input);
  EXPECT_EQ(s.sent, (std::vector<std::string>{"ctrl+t", "ctrl+l", "ctrl+a", "ctrl+v", "enter", "activate check box"}));
  EXPECT_EQ(s.clipboard_writes, (std::vector<std::string>{"chrome://inspect/#remote-debugging", "the person's text"}));

  // The undo unticks the setting and closes the tab it opened.
  SetupUiError refused{4, "refused", std::nullopt};
  auto undone = browser_setup_side_effects(s.desk(), st, refused);
  EXPECT_EQ(undone.message, "refused");
  EXPECT_EQ(undone.details->get().dump(),
            R"({"setup_side_effects":{"opened_setup_page":true,"closed_setup_page":true,"focused_setup_address_field":true,"enabled_remote_debugging":true,"foregrounded_window":true,"injected_global_input":true,"restored_remote_debugging":true},"cause":null})");
  EXPECT_EQ(s.sent.back(), "ctrl+w");
  EXPECT_FALSE(st.enabled_remote_debugging);

  // A tab the person navigated away is not closed.
  st.enabled_remote_debugging = false;
  s.current = page("https://elsewhere.test/", "x", false);
  s.sent.clear();
  EXPECT_EQ(close_setup_page(s.desk(), st), CloseOutcome::not_closed);
  EXPECT_TRUE(s.sent.empty());
}

// Edge ignores the checkbox's accessibility action: on the next poll one
// trusted click at the checkbox's centre, never a second, and only on a
// checkbox with real bounds. Other browsers never get a click.
TEST(BrowserSetupSteps, EdgeGetsOneTrustedCentreClick) {
  const SetupRecipe& edge = *setup_recipe_for(core::BrowserProduct::microsoft_edge);
  const std::string url = "edge://inspect/#remote-debugging";
  const std::string prefix = "could not toggle the exact Microsoft Edge remote-debugging checkbox: ";
  struct Case {
    const char* name;
    const SetupRecipe* recipe;
    std::optional<ConsentBounds> bounds;
    bool click_toggles;
    std::vector<std::string> sent;
    std::string error;  // empty: ticked
  };
  const ConsentBounds box{0, 100, 200, 20, 31};
  const std::string not_ready_edge = "the exact Microsoft Edge remote-debugging setup page did not become ready";
  const Case cases[] = {
      {"edge ticks on the click", &edge, box, true, {"activate check box", "click 110,215"}, ""},
      {"edge click ignored too", &edge, box, false, {"activate check box", "click 110,215"}, not_ready_edge},
      {"one pixel wide", &edge, ConsentBounds{0, 100, 200, 1, 31}, true, {"activate check box"},
       prefix + "the exact Microsoft Edge remote-debugging checkbox had empty screen bounds"},
      {"no bounds", &edge, std::nullopt, true, {"activate check box"},
       prefix + "the exact Microsoft Edge remote-debugging checkbox had no screen bounds"},
      {"centre overflows", &edge, ConsentBounds{0, INT32_MAX - 3, 200, 20, 31}, true, {"activate check box"},
       prefix + "checkbox center x overflowed"},
      {"chromium never clicks", &chromium(), box, true, {"activate check box"},
       "the exact Chromium remote-debugging setup page did not become ready"},
  };
  for (const auto& c : cases) {
    ScriptedDesk s;
    s.action_toggles = false;
    s.click_toggles = c.click_toggles;
    s.current = page(c.recipe == &edge ? url : "chrome://inspect/#remote-debugging",
                     c.recipe == &edge ? "Inspect with Edge DevTools" : "x", true, walk::Tri::no);
    s.current.nodes.back().bounds = c.bounds;
    auto r = set_remote_debugging_checkbox(s.desk(), 1, 2, *c.recipe, true);
    EXPECT_EQ(s.sent, c.sent) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SetupState>(r)) << c.name << ": " << std::get<SetupUiError>(r).message;
      const auto& st = std::get<SetupState>(r);
      EXPECT_TRUE(st.enabled_remote_debugging && st.injected_global_input && st.foregrounded_window) << c.name;
      EXPECT_FALSE(st.opened_setup_page) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<SetupUiError>(r)) << c.name;
      EXPECT_EQ(std::get<SetupUiError>(r).message.rfind(c.error, 0), 0u) << c.name << ": " << std::get<SetupUiError>(r).message;
    }
  }
}

// The cleanup runs on a thread of its own; what it cannot do is a refusal,
// never an end of the process.
TEST(BrowserSetupCleanup, RefusalsOfTheCleanupWorker) {
  ScriptedDesk s;
  s.current = page("chrome://inspect/#remote-debugging", "x", true, walk::Tri::no);
  SetupDesktop throwing = s.desk();
  throwing.window_owned = [](std::uint32_t, std::uint64_t) -> bool { throw std::runtime_error("walk broke"); };
  struct Case {
    const char* name;
    const SetupDesktop* desk;
    core::SetupTarget target;
    std::string expected;
  };
  const SetupDesktop plain = s.desk();
  const Case cases[] = {
      {"a product without a recipe", &plain, {1, 2, core::BrowserProduct::vivaldi},
       "existing-profile cleanup is not implemented for Vivaldi"},
      {"a pid beyond the range", &plain, {0x100000000ULL, 2, core::BrowserProduct::chromium},
       "the approved browser pid is outside the Linux process-id range"},
      {"a worker that throws", &throwing, {1, 2, core::BrowserProduct::chromium},
       "exact browser cleanup worker panicked"},
      {"nothing to undo", &plain, {1, 2, core::BrowserProduct::chromium}, ""},
  };
  for (const auto& c : cases) {
    auto refused = existing_profile_cleanup(*c.desk, c.target);
    EXPECT_EQ(refused ? refused->message : std::string(), c.expected) << c.name;
  }
}

// The person's clipboard goes back only after the field shows the address; a
// paste that never lands stops before Enter.
TEST(BrowserSetupSteps, TheClipboardWaitsForASlowPaste) {
  {
    ScriptedDesk s;
    s.paste_after_walks = 3;
    s.current = page("https://mail.test/", "Inbox", false);
    auto r = set_remote_debugging_checkbox(s.desk(), 1, 2, chromium(), true);
    ASSERT_TRUE(std::holds_alternative<SetupState>(r)) << std::get<SetupUiError>(r).message;
    EXPECT_EQ(s.clipboard_writes, (std::vector<std::string>{"chrome://inspect/#remote-debugging", "the person's text"}));
  }
  {
    // The first ctrl+l is lost: the paste waits for the field's focus.
    ScriptedDesk s;
    s.lost_focus_keys = 1;
    s.current = page("https://mail.test/", "Inbox", false);
    auto d = s.desk();
    d.navigation_wait = std::chrono::milliseconds(3000);
    auto r = set_remote_debugging_checkbox(d, 1, 2, chromium(), true);
    ASSERT_TRUE(std::holds_alternative<SetupState>(r)) << std::get<SetupUiError>(r).message;
    EXPECT_EQ(s.sent, (std::vector<std::string>{"ctrl+t", "ctrl+l", "ctrl+l", "ctrl+a", "ctrl+v", "enter",
                                                "activate check box"}));
  }
  {
    // The page took the focus from the field: focus and paste again.
    ScriptedDesk s;
    s.steal_focus_at_paste = true;
    s.current = page("https://mail.test/", "Inbox", false);
    auto d = s.desk();
    d.navigation_wait = std::chrono::milliseconds(3000);
    auto r = set_remote_debugging_checkbox(d, 1, 2, chromium(), true);
    ASSERT_TRUE(std::holds_alternative<SetupState>(r)) << std::get<SetupUiError>(r).message;
    EXPECT_EQ(s.sent, (std::vector<std::string>{"ctrl+t", "ctrl+l", "ctrl+a", "ctrl+v", "ctrl+l", "ctrl+a", "ctrl+v",
                                                "enter", "activate check box"}));
  }
  {
    ScriptedDesk s;
    s.paste_after_walks = -1;
    s.current = page("https://mail.test/", "Inbox", false);
    auto r = set_remote_debugging_checkbox(s.desk(), 1, 2, chromium(), true);
    ASSERT_TRUE(std::holds_alternative<SetupUiError>(r));
    EXPECT_EQ(std::get<SetupUiError>(r).message,
              "could not navigate the exact Chromium window to its fixed setup page: the address field never showed "
              "the fixed setup URL after it was pasted");
    EXPECT_EQ(std::find(s.sent.begin(), s.sent.end(), "enter"), s.sent.end());
    EXPECT_EQ(s.clipboard, std::optional<std::string>("the person's text"));
  }
}

TEST(BrowserSetupSteps, NavigationRefusesTwoAddressFieldsAndReportsEffects) {
  ScriptedDesk s;
  s.current = page("https://mail.test/", "Inbox", false);
  auto d = s.desk();
  auto base_chord = d.chord;
  d.chord = [&](std::uint32_t p, std::uint64_t w, const std::string& key) {
    auto r = base_chord(p, w, key);
    if (key == "t") s.current.nodes.push_back(s.current.nodes[1]);
    return r;
  };
  auto r = set_remote_debugging_checkbox(d, 1, 2, chromium(), true);
  ASSERT_TRUE(std::holds_alternative<SetupUiError>(r));
  const auto& e = std::get<SetupUiError>(r);
  EXPECT_EQ(e.message,
            "could not navigate the exact Chromium window to its fixed setup page: Chromium exposed multiple exact "
            "address-and-search fields");
  EXPECT_EQ(e.details->get()["setup_side_effects"]["opened_setup_page"], true);
  EXPECT_EQ(e.details->get()["setup_side_effects"]["closed_setup_page"], false);
  // Nothing was pasted, and the person's clipboard is theirs again.
  EXPECT_EQ(std::count(s.sent.begin(), s.sent.end(), "ctrl+v"), 0);
  EXPECT_EQ(s.clipboard, std::optional<std::string>("the person's text"));
}

TEST(BrowserConsentScreen, CancelWithoutPromptAndRedactedNodes) {
  ScriptedDesk s;
  s.current = page("https://mail.test/", "Secret inbox", false);
  auto r = cancel_browser_consent_prompt(s.desk(), 1, 2);
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  EXPECT_FALSE(std::get<bool>(r));
  EXPECT_TRUE(s.sent.empty());

  auto redacted = redacted_native_nodes(s.current).dump();
  EXPECT_EQ(redacted.find("Secret"), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find("mail.test"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("\"has_text\":true"), std::string::npos) << redacted;

  // A window that changed owner is refused before anything is walked.
  auto d = s.desk();
  d.window_owned = [](std::uint32_t, std::uint64_t) { return false; };
  auto moved = cancel_browser_consent_prompt(d, 1, 2);
  ASSERT_TRUE(std::holds_alternative<SetupUiError>(moved));
  EXPECT_EQ(std::get<SetupUiError>(moved).message, "the approved browser window changed ownership before consent");
}

}  // namespace
}  // namespace kiv::platform::browser
