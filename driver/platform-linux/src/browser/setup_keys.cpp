#include "browser/setup_keys.hpp"

#include <cerrno>
#include <ctime>

#include "compositor/keyboard_backends.hpp"
#include "compositor/niri.hpp"
#include "element/keyboard_steps.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/exact_foreground.hpp"
#include "keyboard/key_chord.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::browser {

namespace {

// A browser under load can drop a key that follows the last too closely.
constexpr std::chrono::milliseconds kStepGap{60};

}  // namespace

SetupKeyRoad session_setup_key_road() {
  SetupKeyRoad road;
  road.use_backends = session::cached_wayland_session().mode != session::WaylandMode::not_wayland;
  road.niri_text = road.use_backends && compositor::wayland_native_input_active();
  return road;
}

KeySteps address_key_steps(const SetupKeyRoad& road, const std::string& address) {
  // niri's text path goes with the back-end order only: XTest cannot follow
  // a select with niri's typing.
  if (road.use_backends && road.niri_text)
    return {KeyStep{KeyStep::Kind::ctrl_chord, "a"}, KeyStep{KeyStep::Kind::niri_text, address}};
  return {KeyStep{KeyStep::Kind::ctrl_chord, "a"}, KeyStep{KeyStep::Kind::ctrl_chord, "v"}};
}

bool address_steps_paste(const KeySteps& steps) {
  for (const auto& s : steps)
    if (s.kind == KeyStep::Kind::ctrl_chord && s.text == "v") return true;
  return false;
}

void monotonic_pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

SetupKeySenders session_key_senders(std::uint64_t window) {
  SetupKeySenders s;
  s.xtest = [](const std::string& key, const std::vector<std::string>& modifiers) {
    return keyboard::xtest_send_keys(key, modifiers);
  };
  s.backends = [](const std::vector<std::string>& keys) {
    return compositor::send_keys_via_backends(std::nullopt, keys);
  };
  s.niri_text = [window](const std::string& text) {
    // The window the guarded run proved is the one niri's focus must be on.
    auto target = focus::current_foreground_target();
    return element::niri_type_text(text, target ? target->window : window);
  };
  s.pause = monotonic_pause;
  return s;
}

Result<Done> send_ctrl_chord(const std::string& key, bool use_backends, const SetupKeySenders& senders) {
  if (use_backends) return senders.backends({"ctrl", key});
  return senders.xtest(key, {"ctrl"});
}

Result<Done> send_new_tab_chord(bool use_backends, const SetupKeySenders& senders) {
  return send_ctrl_chord("t", use_backends, senders);
}

Result<Done> send_address_bar_chord(bool use_backends, const SetupKeySenders& senders) {
  return send_ctrl_chord("l", use_backends, senders);
}

Result<Done> send_enter_key(bool use_backends, const SetupKeySenders& senders) {
  if (use_backends) return senders.backends({"enter"});
  return senders.xtest("enter", {});
}

Result<Done> run_address_key_steps(const KeySteps& steps, bool use_backends, const SetupKeySenders& senders) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) senders.pause(kStepGap);
    const auto& step = steps[i];
    auto sent = step.kind == KeyStep::Kind::niri_text ? senders.niri_text(step.text)
                                                      : send_ctrl_chord(step.text, use_backends, senders);
    if (!sent) return sent;
  }
  return Done{};
}

std::optional<std::string> run_setup_keys_in_foreground(std::uint32_t pid, std::uint64_t window,
                                                        const std::function<Result<Done>()>& body) {
  auto run = focus::run_in_exact_foreground(focus::ForegroundTarget{static_cast<std::int32_t>(pid), window}, {body});
  if (!run) return run.error().message();
  return std::nullopt;
}

std::string setup_url_stage_error(const std::string& text) { return "could not stage the fixed setup URL: " + text; }

std::string no_document_label() { return "no document"; }

}  // namespace kiv::platform::browser
