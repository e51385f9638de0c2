// The keys of the browser setup: ctrl+t for the temporary tab, ctrl+l for
// the address field, the address written into it, Enter to load it. Each is
// the body of one guarded foreground run to the exact browser window (the
// address steps all in one run, so nothing can take the focus between the
// select and the write).
//
// On X11 the keys go straight to the X server through XTest; on Wayland
// through the keyboard back ends. The address is pasted from the clipboard,
// except where niri's own keyboard path types it: there it is typed, and the
// clipboard stays the person's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::browser {

// One step of the address steps: ctrl+<text>, or <text> typed through
// niri's virtual keyboard.
struct KeyStep {
  enum class Kind { ctrl_chord, niri_text };
  Kind kind = Kind::ctrl_chord;
  std::string text;
  bool operator==(const KeyStep&) const = default;
};
using KeySteps = std::array<KeyStep, 2>;

// How the setup's keys travel: through the keyboard back ends (a Wayland
// session) rather than XTest, and whether niri's native input paths apply.
struct SetupKeyRoad {
  bool use_backends = false;
  bool niri_text = false;
};
// The road of this process's session.
SetupKeyRoad session_setup_key_road();

// ctrl+a then the address typed, where niri types it for the back ends;
// otherwise ctrl+a, ctrl+v (the address staged on the clipboard first).
KeySteps address_key_steps(const SetupKeyRoad& road, const std::string& address);
// Whether the steps paste, so the address must be on the clipboard.
bool address_steps_paste(const KeySteps& steps);

// What the bodies send with; replaceable in tests.
struct SetupKeySenders {
  // XTest: a key name and its modifier names.
  std::function<Result<Done>(const std::string& key, const std::vector<std::string>& modifiers)> xtest;
  // The keyboard back ends: one key list, modifiers first, no target window.
  std::function<Result<Done>(const std::vector<std::string>& keys)> backends;
  // niri's virtual keyboard, refusing unless niri's focus is on the target.
  std::function<Result<Done>(const std::string& text)> niri_text;
  std::function<void(std::chrono::milliseconds)> pause;
};
// The real senders; the niri text goes to the window the guarded run in
// progress proved, else to `window`.
SetupKeySenders session_key_senders(std::uint64_t window);

// The bodies. Each returns the sender's error unchanged.
Result<Done> send_ctrl_chord(const std::string& key, bool use_backends, const SetupKeySenders& senders);
Result<Done> send_new_tab_chord(bool use_backends, const SetupKeySenders& senders);
Result<Done> send_address_bar_chord(bool use_backends, const SetupKeySenders& senders);
Result<Done> send_enter_key(bool use_backends, const SetupKeySenders& senders);
// The steps in order, 60 ms apart; the first failure ends them.
Result<Done> run_address_key_steps(const KeySteps& steps, bool use_backends, const SetupKeySenders& senders);

// `body` as the action of the guarded foreground run for the exact window
// (the X11 guard or the compositor's); none, or the text of the failure.
std::optional<std::string> run_setup_keys_in_foreground(std::uint32_t pid, std::uint64_t window,
                                                        const std::function<Result<Done>()>& body);

// Sleeps on the monotonic clock, resuming after a signal with the time left.
void monotonic_pause(std::chrono::milliseconds d);

// "could not stage the fixed setup URL: {}".
std::string setup_url_stage_error(const std::string& text);
// What the setup says a window shows when it shows no document.
std::string no_document_label();

}  // namespace kiv::platform::browser
