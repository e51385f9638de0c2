// set_value's keyboard fallback reports a failure after select-all went out
// (a time-out included) as input that may have landed; before that, and for
// its own kinds of failure, the error stands as it is.
#include <gtest/gtest.h>

#include "tools/set_value_fallback.hpp"

namespace kiv::platform::test {
namespace {

TEST(Walk14bSetValueFallback, AFailureOnceTypingStartedHasAnUnknownEffect) {
  struct Case {
    ErrorKind kind;
    bool started;
    ErrorKind reported;
  } cases[] = {
      {ErrorKind::plain, false, ErrorKind::plain},
      {ErrorKind::foreground_timeout, false, ErrorKind::foreground_timeout},  // refused before the send
      {ErrorKind::plain, true, ErrorKind::input_may_have_landed},
      {ErrorKind::foreground_timeout, true, ErrorKind::input_may_have_landed},  // cancelled after the send
      {ErrorKind::input_may_have_landed, true, ErrorKind::input_may_have_landed},
      {ErrorKind::option_pick_sent, true, ErrorKind::option_pick_sent},
  };
  for (const auto& c : cases) {
    const Error e("foreground_timeout: set_value did not complete within 12s; x", c.kind);
    const Error reported = tools::fallback_failure(e, c.started);
    EXPECT_EQ(reported.kind(), c.reported) << static_cast<int>(c.kind) << " " << c.started;
    EXPECT_EQ(reported.message(), e.message());
  }
  // Copies of one input share the mark (the blocking step and the tool).
  tools::FallbackInput input;
  const tools::FallbackInput copy = input;
  *copy.typing_started = true;
  EXPECT_TRUE(input.typing_started->load());
}

}  // namespace
}  // namespace kiv::platform::test
