// The platform layer's error value. Callers that must react to a particular
// failure test its kind, never its text; the text is the sentence the calling
// agent reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The facts of a target_occluded refusal: the target, the point on the
// screen and the other application's window that lies over it.
struct OccludingWindow {
  std::uint64_t target_window = 0;
  std::uint64_t covering_window = 0;
  std::string covering_title;  // may be empty
  std::optional<std::uint32_t> covering_pid;
  std::int32_t x = 0, y = 0;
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
  // The covering window of a target_occluded error; null for every other error.
  const OccludingWindow* occluding() const { return occluding_.get(); }

 private:
  friend Error target_occluded_error(OccludingWindow facts);
  ErrorKind kind_;
  std::string message_;
  // Shared, so copies of the error stay cheap.
  std::shared_ptr<const OccludingWindow> occluding_;
};

// "screen point (x, y) over window T is covered by window C "title" (pid P);
// a real pointer press there would land on the covering window", carrying
// the facts for the refusal's structured content.
Error target_occluded_error(OccludingWindow facts);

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
