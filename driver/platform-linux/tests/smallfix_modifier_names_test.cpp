// Modifier names accepted by the two lists that map them outside the chord
// parser: the compositor lane's key command bits and the XTest drag's held
// keys. Each list is the protocol's or the key table's own, in any case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drag/gestures.hpp"
#include "lane/lane_protocol.hpp"

namespace kiv::platform::test {
namespace {

TEST(SmallfixModifierNames, DragHeldKeysTakeEveryTableNameInAnyCase) {
  struct Case {
    std::string name;
    std::uint32_t keysym;
  };
  const std::vector<Case> cases = {
      {"shift", 0xffe1},   {"SHIFT", 0xffe1},  {"ctrl", 0xffe3},   {"Control", 0xffe3}, {"alt", 0xffe9},
      {"Option", 0xffe9},  {"cmd", 0xffeb},    {"super", 0xffeb},  {"Meta", 0xffeb},    {"win", 0xffeb},
      {"WIN", 0xffeb},     {"command", 0xffeb},
  };
  for (const auto& c : cases) {
    auto keysyms = drag::modifier_keysyms({c.name});
    ASSERT_TRUE(keysyms) << c.name << ": " << keysyms.error().message();
    EXPECT_EQ(*keysyms, std::vector<std::uint32_t>{c.keysym}) << c.name;
  }
  auto several = drag::modifier_keysyms({"Win", "shift"});
  ASSERT_TRUE(several);
  EXPECT_EQ(*several, (std::vector<std::uint32_t>{0xffeb, 0xffe1}));
  for (const std::string bad : {"hyper", "altgr", "", "mod4"}) {
    auto refused = drag::modifier_keysyms({"shift", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Unknown modifier: " + bad);
  }
}

TEST(SmallfixModifierNames, LaneKeyCommandBitsFollowTheLaneProtocol) {
  auto line = [](std::vector<std::string> modifiers) {
    lane::IsolatedInputAction chord;
    chord.kind = lane::IsolatedInputAction::Kind::key_chord;
    chord.name = "a";
    chord.modifiers = std::move(modifiers);
    auto r = lane::format_input_command(chord, 1, "t", 2, 100, 100);
    return r ? *r : "error: " + r.error();
  };
  struct Case {
    std::vector<std::string> modifiers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"Shift"}, "KEY 1 t 2 30 1"},
      {{"CTRL", "control"}, "KEY 1 t 2 30 2"},
      {{"alt"}, "KEY 1 t 2 30 4"},
      {{"OPTION"}, "KEY 1 t 2 30 4"},
      {{"meta"}, "KEY 1 t 2 30 8"},
      {{"Super"}, "KEY 1 t 2 30 8"},
      {{"cmd"}, "KEY 1 t 2 30 8"},
      {{"Command"}, "KEY 1 t 2 30 8"},
      {{"WIN"}, "KEY 1 t 2 30 8"},
      {{"ctrl", "alt", "shift", "win"}, "KEY 1 t 2 30 15"},
      // The lane's plug-in protocol knows only those names.
      {{"windows"}, "error: unsupported modifier"},
      {{"hyper"}, "error: unsupported modifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.modifiers), c.expected) << testing::PrintToString(c.modifiers);
}

}  // namespace
}  // namespace kiv::platform::test
