// The key chord delivery road of press_key and hotkey: the window road from
// the element target to the result, and the desktop road that sends the
// chord to whatever holds the keyboard focus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "keyboard/chord_road.hpp"

namespace kiv::platform::keyboard {

struct ChordCall {
  std::string tool;  // "hotkey" or "press_key"
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> window_id;
  std::string key;
  std::vector<std::string> modifiers;
  std::string chord_text;  // for messages
  // The handler chose the window among the pid's own: not an exact target.
  bool window_chosen = false;
  // The key text and modifiers as the caller gave them (press_key), for the
  // routes that check a key text's own modifiers strictly; empty: `key` and
  // `modifiers` are as given.
  std::optional<std::pair<std::string, std::vector<std::string>>> as_given;
  // The tools' shared state: a focus click runs the click tool with it.
  std::shared_ptr<core::PlatformToolContext> context;
  // The key tool's own call, in which a focus click runs.
  core::CallContext call_context;
};

// Runs after the handler has read its chord. `element_target` is what the
// handler resolved (resolution refusals already returned).
// Everything is taken by reference: the caller's named locals outlive the
// await.
Task<ToolResult> run_chord_window_road(const Json& args, const ChordCall& call,
                                       const std::optional<ElementTarget>& element);

// The desktop road's send: the core keyboard (the focused application).
// `label` names the step in a time-out. On native Wayland the keyboard back
// ends send `wayland_keys` (modifiers first; one name alone is a single
// key); the form without it sends the modifiers followed by the key.
Task<std::optional<Result<Done>>> desktop_key_step(std::string label, std::string key,
                                                  std::vector<std::string> modifiers, std::string* failure);
Task<std::optional<Result<Done>>> desktop_key_step(std::string label, std::string key,
                                                  std::vector<std::string> modifiers,
                                                  std::vector<std::string> wayland_keys, std::string* failure);

// "xtest", or "wayland_focused" with native Wayland input on.
std::string desktop_path_word();

}  // namespace kiv::platform::keyboard
