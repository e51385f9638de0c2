#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/service/argument_readers.hpp"

namespace kiv::core {
namespace {

Json J(const char* text) { return *parse_json(text); }

std::string error_text(const ToolResult& r) {
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_FALSE(r.structured.has_value());
  EXPECT_FALSE(r.content[0].annotations.has_value());
  return r.content[0].text;
}

TEST(ArgumentReaders, RequirePid) {
  EXPECT_EQ(*require_pid_arg(J(R"({"pid":4294967295})")), 4294967295u);
  EXPECT_EQ(*require_pid_arg(J(R"({"pid":0})")), 0u);
  EXPECT_EQ(error_text(require_pid_arg(J(R"({"pid":4294967296})")).error()),
            "Field pid is out of range for u32: 4294967296");
  for (const char* args : {R"({"pid":-1})", R"({"pid":12.0})", R"({"pid":"7"})", R"({"pid":null})", R"({})",
                           "null", "[]", R"({"pid":[1]})", R"({"pid":1e3})"})
    EXPECT_EQ(error_text(require_pid_arg(J(args)).error()), "Missing required integer field: pid") << args;
}

TEST(ArgumentReaders, Numbers) {
  struct Case {
    const char* args;
    std::optional<double> required;
    double with_default;
  } cases[] = {
      {R"({"x":-3})", -3.0, -3.0}, {R"({"x":2.5})", 2.5, 2.5},     {R"({"x":7})", 7.0, 7.0},
      {R"({"x":"2"})", std::nullopt, 9.0}, {"null", std::nullopt, 9.0}, {"[]", std::nullopt, 9.0},
  };
  for (const auto& c : cases) {
    auto r = require_f64_arg(J(c.args), "x");
    if (c.required) {
      EXPECT_EQ(*r, *c.required) << c.args;
    } else {
      EXPECT_EQ(error_text(r.error()), "Missing required number field: x") << c.args;
    }
    EXPECT_EQ(arg_f64_or(J(c.args), "x", 9.0), c.with_default) << c.args;
  }
  EXPECT_EQ(arg_u64_or(J(R"({"count":2})"), "count", 1), 2u);
  for (const char* args : {R"({"count":2.0})", R"({"count":-2})", R"({"count":"2"})", "{}"})
    EXPECT_EQ(arg_u64_or(J(args), "count", 1), 1u) << args;
  EXPECT_EQ(arg_u64_or(J(R"({"n":18446744073709551615})"), "n", 1), 18446744073709551615u);
}

TEST(ArgumentReaders, FlagsButtonsAndLists) {
  EXPECT_TRUE(arg_bool(J(R"({"from_zoom":true})"), "from_zoom"));
  for (const char* args : {R"({"from_zoom":"true"})", R"({"from_zoom":1})", R"({})", "5"})
    EXPECT_FALSE(arg_bool(J(args), "from_zoom")) << args;
  EXPECT_EQ(button_arg(J(R"({"button":""})")), "");
  EXPECT_EQ(button_arg(J(R"({"button":"right"})")), "right");
  EXPECT_EQ(button_arg(J(R"({"button":2})")), "left");
  EXPECT_EQ(button_arg(J("null")), "left");
  EXPECT_EQ(arg_string_list(J(R"({"modifiers":["ctrl",5,"shift"]})"), "modifiers"),
            (std::vector<std::string>{"ctrl", "shift"}));
  EXPECT_TRUE(arg_string_list(J(R"({"modifiers":"ctrl"})"), "modifiers").empty());
}

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_ns) : ns_(unix_ns) {}
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_)));
  }

 private:
  std::int64_t ns_;
};

TEST(RemainingUntil, WholeMillisecondsOfTheWallClock) {
  FixedClock clock(1'700'000'000'123'999'999);  // 1700000000123 ms and a fraction
  const unsigned __int128 now = 1700000000123ull;
  EXPECT_EQ(remaining_until_unix_ms(now, clock), std::nullopt);
  EXPECT_EQ(remaining_until_unix_ms(now - 5, clock), std::nullopt);
  EXPECT_EQ(remaining_until_unix_ms(now + 1, clock), (RemainingTime{0, 1000000}));
  EXPECT_EQ(remaining_until_unix_ms(now + 2500, clock), (RemainingTime{2, 500000000}));
  unsigned __int128 far = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(remaining_until_unix_ms(far, clock), (RemainingTime{18446744073709551ull, 615000000}));
  FixedClock before_epoch(-5'000'000'000);
  EXPECT_EQ(remaining_until_unix_ms(0, before_epoch), std::nullopt);
  EXPECT_EQ(remaining_until_unix_ms(1, before_epoch), (RemainingTime{0, 1000000}));
}

TEST(ThreadConnection, ScopeRestoresThePreviousIdentity) {
  std::thread([] {
    EXPECT_EQ(current_call_connection(nullptr), std::nullopt);
    {
      ThreadConnectionScope outer("aaaa");
      EXPECT_EQ(current_call_connection(nullptr), "aaaa");
      {
        ThreadConnectionScope inner("bbbb");
        EXPECT_EQ(current_call_connection(nullptr), "bbbb");
      }
      EXPECT_EQ(current_call_connection(nullptr), "aaaa");
    }
    EXPECT_EQ(current_call_connection(nullptr), std::nullopt);
    std::optional<std::string> saved = "cccc";
    restore_call_connection(saved);
    EXPECT_EQ(saved, std::nullopt);
    EXPECT_EQ(current_call_connection(nullptr), "cccc");
  }).join();
}

}  // namespace
}  // namespace kiv::core
