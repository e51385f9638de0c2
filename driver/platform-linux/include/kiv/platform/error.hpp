// The platform layer's error value. Callers that must react to a particular
// failure test its kind, never its text; the text is the sentence the calling
// agent reads.
#pragma once

#include <string>
#include <utility>

#include "kiv/contract/expected.hpp"

namespace kiv::platform {

enum class ErrorKind {
  plain,
  // A cached element can no longer be reached.
  cached_element_gone,
  // Input was sent and may have reached the application.
  input_may_have_landed,
  // An element could not be proven to belong to the requested window.
  window_membership_unproven,
  // The action's deadline passed or it was cancelled; no further input was sent.
  foreground_timeout,
  // The uinput device node cannot be opened or used.
  uinput_unavailable,
  // The pointer target checks: the point lies outside the window, another
  // window covers it, the background pointer route failed, or an option pick
  // was sent.
  point_outside_window,
  target_occluded,
  background_pointer_failed,
  option_pick_sent,
  // Keyboard-grabbing popups: another client's popup holds the keyboard, or
  // the popup's owner is gone.
  popup_keyboard_grab,
  popup_owner_gone,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain)
      : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // What the calling agent reads: the message alone.
  const std::string& display() const { return message_; }
  // For logs: the kind's name with the message, e.g. CachedElementGone("...").
  std::string debug() const;

 private:
  ErrorKind kind_;
  std::string message_;
};

inline Error cached_element_gone(std::string message) {
  return Error(std::move(message), ErrorKind::cached_element_gone);
}
inline Error input_may_have_landed(std::string message) {
  return Error(std::move(message), ErrorKind::input_may_have_landed);
}
inline Error window_membership_unproven(std::string message) {
  return Error(std::move(message), ErrorKind::window_membership_unproven);
}

template <class T>
using Result = kiv::Expected<T, Error>;

// A result without a value.
struct Done {};

inline kiv::Unexpected<Error> fail(std::string message) { return kiv::unexpected(Error(std::move(message))); }
inline kiv::Unexpected<Error> fail(Error e) { return kiv::unexpected(std::move(e)); }

}  // namespace kiv::platform
