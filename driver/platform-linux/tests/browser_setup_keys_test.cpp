// The browser setup's key bodies against recording senders: which steps
// write the address on each road, what each sender receives, the pause
// between steps and where a failure stops them; and the setup's navigation
// on the typed road (no clipboard touched) and its texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "browser/setup_keys.hpp"
#include "browser/setup_ui.hpp"

namespace kiv::platform::browser {
namespace {

using namespace std::chrono_literals;
const std::string kUrl = "chrome://inspect/#remote-debugging";

KeyStep chord(const char* key) { return KeyStep{KeyStep::Kind::ctrl_chord, key}; }
KeyStep typed(const std::string& text) { return KeyStep{KeyStep::Kind::niri_text, text}; }

TEST(BrowserSetupKeys, TheAddressStepsOfEachRoad) {
  struct Case {
    const char* name;
    SetupKeyRoad road;
    KeySteps steps;
    bool paste;
  };
  const Case cases[] = {
      {"X11", {false, false}, {chord("a"), chord("v")}, true},
      {"Wayland without niri's input", {true, false}, {chord("a"), chord("v")}, true},
      {"Wayland with niri's input", {true, true}, {chord("a"), typed(kUrl)}, false},
      // XTest never pairs with niri's typing.
      {"XTest while niri answers", {false, true}, {chord("a"), chord("v")}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_key_steps(c.road, kUrl), c.steps) << c.name;
    EXPECT_EQ(address_steps_paste(c.steps), c.paste) << c.name;
  }
}

// Every send and pause, in order, as text; `fail_at` makes that send fail.
struct Recorder {
  std::vector<std::string> log;
  int sends = 0;
  int fail_at = -1;
  Result<Done> answer() {
    if (sends++ == fail_at) return fail(Error("foreground_timeout: the call ran out of time"));
    return Done{};
  }
  SetupKeySenders senders() {
    SetupKeySenders s;
    s.xtest = [this](const std::string& key, const std::vector<std::string>& mods) {
      std::string line = "xtest " + key + " [";
      for (const auto& m : mods) line += m + ";";
      log.push_back(line + "]");
      return answer();
    };
    s.backends = [this](const std::vector<std::string>& keys) {
      std::string line = "backends";
      for (const auto& k : keys) line += " " + k;
      log.push_back(line);
      return answer();
    };
    s.niri_text = [this](const std::string& text) {
      log.push_back("niri " + text);
      return answer();
    };
    s.pause = [this](std::chrono::milliseconds d) { log.push_back("pause " + std::to_string(d.count())); };
    return s;
  }
};

TEST(BrowserSetupKeys, WhatEachSenderReceives) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<Result<Done>(const SetupKeySenders&)> body;
    int fail_at;
    V log;
  };
  const KeySteps paste{chord("a"), chord("v")};
  const KeySteps type{chord("a"), typed(kUrl)};
  const Case cases[] = {
      {"new tab, XTest", [](auto& s) { return send_new_tab_chord(false, s); }, -1, V{"xtest t [ctrl;]"}},
      {"new tab, back ends", [](auto& s) { return send_new_tab_chord(true, s); }, -1, V{"backends ctrl t"}},
      {"address bar, XTest", [](auto& s) { return send_address_bar_chord(false, s); }, -1, V{"xtest l [ctrl;]"}},
      {"address bar, back ends", [](auto& s) { return send_address_bar_chord(true, s); }, -1, V{"backends ctrl l"}},
      {"enter, XTest", [](auto& s) { return send_enter_key(false, s); }, -1, V{"xtest enter []"}},
      {"enter, back ends", [](auto& s) { return send_enter_key(true, s); }, -1, V{"backends enter"}},
      {"paste, XTest", [&](auto& s) { return run_address_key_steps(paste, false, s); }, -1,
       V{"xtest a [ctrl;]", "pause 60", "xtest v [ctrl;]"}},
      {"paste, back ends", [&](auto& s) { return run_address_key_steps(paste, true, s); }, -1,
       V{"backends ctrl a", "pause 60", "backends ctrl v"}},
      {"typed, back ends", [&](auto& s) { return run_address_key_steps(type, true, s); }, -1,
       V{"backends ctrl a", "pause 60", "niri " + kUrl}},
      // A failed select sends nothing more and does not pause.
      {"first step fails", [&](auto& s) { return run_address_key_steps(type, true, s); }, 0, V{"backends ctrl a"}},
      {"second step fails", [&](auto& s) { return run_address_key_steps(paste, false, s); }, 1,
       V{"xtest a [ctrl;]", "pause 60", "xtest v [ctrl;]"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.fail_at = c.fail_at;
    auto done = c.body(r.senders());
    EXPECT_EQ(r.log, c.log) << c.name;
    if (c.fail_at < 0) {
      EXPECT_TRUE(done) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      // The sender's error passes unchanged.
      EXPECT_EQ(done.error().message(), "foreground_timeout: the call ran out of time") << c.name;
    }
  }
}

// A signal in the middle of the pause does not shorten it.
TEST(BrowserSetupKeys, ThePauseOutlastsASignal) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 10000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  monotonic_pause(60ms);
  const auto slept = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, 60ms);
}

// A browser window reduced to its address field and document: Enter loads
// what the field shows, or `redirect` when it is set.
struct Browser {
  std::string field, document = "chrome://newtab/";
  bool focused = false;
  std::optional<std::string> redirect;
  std::vector<std::string> sent;
  std::optional<std::string> clipboard = std::string("the person's text");
  std::vector<std::string> clipboard_writes;
  std::optional<std::string> clipboard_failure;
  UiWalk walk() const {
    UiWalk w;
    UiNode frame;
    frame.role = "frame";
    w.nodes.push_back(frame);
    UiNode f;
    f.parent = 0;
    f.role = "entry";
    f.actions = {"activate"};
    f.text = field;
    f.focused = focused;
    w.nodes.push_back(f);
    UiNode doc;
    doc.parent = 0;
    doc.role = "document web";
    doc.name = "Somewhere else";
    doc.document_address = document;
    doc.in_web_content = true;
    w.nodes.push_back(doc);
    return w;
  }
  SetupDesktop desk(SetupKeyRoad road) {
    SetupDesktop d;
    d.key_road = road;
    d.walk = [this](std::uint32_t, std::uint64_t) -> std::variant<UiWalk, SetupUiError> { return walk(); };
    d.chord = [this](std::uint32_t, std::uint64_t, const std::string& key) -> std::optional<std::string> {
      sent.push_back("ctrl+" + key);
      if (key == "l") focused = true;
      if (key == "v" && clipboard) field = *clipboard;
      return std::nullopt;
    };
    d.address_steps = [this](std::uint32_t, std::uint64_t, const KeySteps& steps) -> std::optional<std::string> {
      std::string line = "steps";
      for (const auto& s : steps) {
        line += s.kind == KeyStep::Kind::ctrl_chord ? " ctrl+" + s.text : " type " + s.text;
        if (s.kind == KeyStep::Kind::niri_text) field = s.text;
        if (s.kind == KeyStep::Kind::ctrl_chord && s.text == "v" && clipboard) field = *clipboard;
      }
      sent.push_back(line);
      return std::nullopt;
    };
    d.enter = [this](std::uint32_t, std::uint64_t) -> std::optional<std::string> {
      sent.push_back("enter");
      document = redirect.value_or(field);
      return std::nullopt;
    };
    d.read_clipboard = [this] { return clipboard; };
    d.write_clipboard = [this](const std::string& text) -> std::optional<std::string> {
      if (clipboard_failure) return clipboard_failure;
      clipboard_writes.push_back(text);
      clipboard = text;
      return std::nullopt;
    };
    d.navigation_wait = 300ms;
    return d;
  }
};

TEST(BrowserSetupKeys, TheSetupWritesTheAddressInOneRunOnEachRoad) {
  const SetupRecipe& recipe = *setup_recipe_for(core::BrowserProduct::chromium);
  using V = std::vector<std::string>;
  {
    // Typed: one run of select and type, and the person's clipboard untouched.
    Browser b;
    EXPECT_FALSE(navigate_to_setup_page(b.desk({true, true}), 1, 2, recipe));
    EXPECT_EQ(b.sent, (V{"ctrl+t", "ctrl+l", "steps ctrl+a type " + kUrl, "enter"}));
    EXPECT_TRUE(b.clipboard_writes.empty());
    EXPECT_EQ(b.clipboard, std::optional<std::string>("the person's text"));
  }
  {
    // Pasted: one run of select and paste, between staging and restoring.
    Browser b;
    EXPECT_FALSE(navigate_to_setup_page(b.desk({true, false}), 1, 2, recipe));
    EXPECT_EQ(b.sent, (V{"ctrl+t", "ctrl+l", "steps ctrl+a ctrl+v", "enter"}));
    EXPECT_EQ(b.clipboard_writes, (V{kUrl, "the person's text"}));
  }
  {
    // A clipboard that cannot be staged sends nothing after the new tab.
    Browser b;
    b.clipboard_failure = "no selection owner";
    auto e = navigate_to_setup_page(b.desk({false, false}), 1, 2, recipe);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, setup_url_stage_error("no selection owner"));
    EXPECT_EQ(e->message, "could not stage the fixed setup URL: no selection owner");
    EXPECT_EQ(b.sent, (V{"ctrl+t"}));
  }
  // A browser that goes elsewhere on Enter: the message says how the
  // address went in.
  const std::string shown = "the approved Chromium window did not reach its fixed setup page; it is showing Somewhere else.";
  const struct {
    SetupKeyRoad road;
    std::string tail;
  } redirected[] = {
      {{false, false},
       " The address field is written through the clipboard, so this means the browser rejected or redirected the "
       "URL rather than that a keystroke was dropped"},
      {{true, true}, " The address field showed the URL before Enter, so the browser rejected or redirected it"},
  };
  for (const auto& r : redirected) {
    Browser b;
    b.redirect = "https://elsewhere.test/";
    auto e = navigate_to_setup_page(b.desk(r.road), 1, 2, recipe);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, shown + r.tail);
  }
  EXPECT_EQ(no_document_label(), "no document");
}

}  // namespace
}  // namespace kiv::platform::browser
