// Held mouse buttons: recorded only after a successful press, one entry per
// cursor, and the state report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/held_buttons.hpp"

namespace kiv::platform::actions {
namespace {

TEST(HeldButtons, PressRecordForgetAndReport) {
  auto table = std::make_shared<HeldButtonTable>();
  int presses = 0;
  PressHeldButton ok = [&](std::uint64_t, std::int32_t, std::int32_t, MouseButton) -> Result<Done> {
    ++presses;
    return Done{};
  };
  PressHeldButton failing = [&](std::uint64_t, std::int32_t, std::int32_t, MouseButton) -> Result<Done> {
    return fail("foreground_timeout: the call ran out of time, so no further input was sent");
  };

  HeldButton middle{0x400001, 12.5, 30, 4242, MouseButton::middle};
  ASSERT_TRUE(press_and_record_held_button("a", table, middle.window_id, 12, 30, MouseButton::middle, middle, ok));
  EXPECT_EQ(held_button_state_json("a", table->find("a")).dump(),
            R"({"cursor_id":"a","held":true,"pid":4242,"window_id":4194305,"button":"middle","x":12.5,"y":30.0})");

  EXPECT_FALSE(press_and_record_held_button("b", table, 1, 0, 0, MouseButton::left, {1, 0, 0, 1, MouseButton::left},
                                            failing));
  EXPECT_EQ(held_button_state_json("b", table->find("b")).dump(),
            R"({"cursor_id":"b","held":false,"pid":null,"window_id":null,"button":null,"x":null,"y":null})");

  HeldButton right{7, 1, 2, 9, MouseButton::right};
  ASSERT_TRUE(press_and_record_held_button("a", table, 7, 1, 2, MouseButton::right, right, ok));
  EXPECT_EQ(table->find("a"), right);
  EXPECT_EQ(presses, 2);

  table->record("c", middle);
  forget_held_button(*table, "a");
  forget_held_button(*table, "a");
  EXPECT_FALSE(table->find("a"));
  EXPECT_EQ(table->find("c"), middle);

  HeldButton odd{1, std::numeric_limits<double>::infinity(), 2, 3, MouseButton::left};
  EXPECT_TRUE(held_button_state_json("d", odd)["x"].is_null());
}

}  // namespace
}  // namespace kiv::platform::actions
