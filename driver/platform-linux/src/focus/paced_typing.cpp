#include "focus/paced_typing.hpp"

#include <algorithm>

#include "element/keyboard_steps.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::focus {
namespace {

std::string without_nothing_typed(std::string text) {
  constexpr std::string_view kTail = "nothing was typed";
  if (text.size() >= kTail.size() && text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0) {
    text.resize(text.size() - kTail.size());
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0) text.resize(text.size() - 2);
  }
  return text;
}

}  // namespace

Result<Done> type_text_paced(const std::string& text, std::chrono::nanoseconds delay,
                             const std::function<Result<Done>(const std::string&)>& type_one) {
  const auto characters = element::split_characters(text);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    auto typed = type_one(characters[i]);
    if (!typed) {
      if (i == 0) return fail(typed.error());
      return fail(Error("type_text stopped after " + std::to_string(i) + " of " + std::to_string(characters.size()) +
                            " characters: " + without_nothing_typed(typed.error().message()),
                        typed.error().kind() == ErrorKind::foreground_timeout ? ErrorKind::foreground_timeout
                                                                              : ErrorKind::input_may_have_landed));
    }
    if (delay.count() > 0) session::sleep_within_action(delay);
  }
  return Done{};
}

}  // namespace kiv::platform::focus
