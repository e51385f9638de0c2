// Key names and their three vocabularies.
#include <gtest/gtest.h>

#include "input/key_names.hpp"
#include "input/keymap.hpp"

namespace kiv::platform::input {
namespace {

TEST(KeyNames, KeysymsOfNamesAndCharacters) {
  struct Case {
    const char* name;
    std::uint32_t keysym;
  };
  for (const Case& c : {Case{"A", 0x61}, Case{"a", 0x61}, Case{"Return", 0xFF0D}, Case{"ENTER", 0xFF0D},
                        Case{"pgup", 0xFF55}, Case{"Page_Down", 0xFF56}, Case{"f1", 0xFFBE}, Case{"F5", 0xFFC2},
                        Case{"f12", 0xFFC9}, Case{"win", 0xFFEB}, Case{"backslash", 0x5C}, Case{"space", 0x20},
                        Case{"underscore", 0x5F}, Case{"del", 0xFFFF}, Case{"1", 0x31}}) {
    auto k = parse_key_name(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, c.keysym) << c.name;
  }
  for (const char* bad : {"f13", "", "kp_enter", "é"}) {
    auto k = parse_key_name(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), std::string("Unknown key: ") + bad);
  }
}

TEST(KeyNames, KeysymNamesAndLinuxCodes) {
  EXPECT_EQ(x_keysym_name("PageUp"), "Prior");
  EXPECT_EQ(x_keysym_name("windows"), "Super_L");
  EXPECT_EQ(x_keysym_name("Ctrl"), "Control_L");
  EXPECT_EQ(x_keysym_name("KP_Enter"), "KP_Enter");  // unchanged, caller's case

  struct Case {
    const char* name;
    std::optional<std::uint32_t> code;
  };
  for (const Case& c : {Case{"Return", 28}, Case{"RETURN", 28}, Case{"Page_Up", 104}, Case{"A", 30},
                        Case{"q", 16}, Case{"z", 44}, Case{"m", 50}, Case{"0", 11}, Case{"9", 10}, Case{"f9", 67},
                        Case{"f10", 68}, Case{"f11", 87}, Case{"`", 41}, Case{"\\", 43}, Case{"meta", 125},
                        Case{"insert", std::nullopt}, Case{"pgup", std::nullopt}, Case{"capslock", std::nullopt},
                        Case{"f13", std::nullopt}, Case{"plus", std::nullopt}, Case{"space ", std::nullopt},
                        Case{"", std::nullopt}}) {
    EXPECT_EQ(linux_keycode_for_name(c.name), c.code) << c.name;
  }
}

TEST(KeyNames, UnicodeLowerAndKeysymsOfText) {
  EXPECT_EQ(unicode_lower("ÄÖÜ Straße"), "äöü straße");
  EXPECT_EQ(keysym_for_code_point(U'é'), 0xE9u);
  EXPECT_EQ(keysym_for_code_point(U'€'), 0x010020ACu);
  EXPECT_EQ(keysym_for_code_point(U'\n'), 0xFF0Du);
  EXPECT_EQ(keysym_for_code_point(0x07), std::nullopt);
  EXPECT_EQ(keysym_hex(0xFF0D), "FF0D");
}

TEST(KeyNames, SpareKeycodesAndMappingLookup) {
  KeyboardMapping full;
  full.keysyms_per_keycode = 1;
  full.keysyms.assign(248, 0x41);
  full.keysyms[248 - 8] = 0;  // keycode 248 is never taken
  EXPECT_EQ(find_spare_keycode(full), std::nullopt);
  full.keysyms[100 - 8] = 0;
  EXPECT_EQ(find_spare_keycode(full), 100);
  EXPECT_EQ(find_spare_keycode(full, {100}), std::nullopt);
  KeyboardMapping m;
  m.keysyms_per_keycode = 2;
  m.keysyms = {0x61, 0x41, 0x62, 0x42};
  auto found = m.find(0x42);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 9);
  EXPECT_EQ(found->second, 1u);
}

}  // namespace
}  // namespace kiv::platform::input
