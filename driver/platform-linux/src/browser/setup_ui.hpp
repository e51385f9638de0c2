// Working the person's own browser window over the accessibility bus: its
// remote-debugging setup page (recognised by address, heading and title,
// opened in a new tab through the address field, the exact checkbox ticked
// and unticked), the temporary tab closed again, and the browser's own
// "Allow remote debugging?" prompt answered or cancelled.
//
// Every control acted on is one proven to lie in the approved window of the
// approved process; every keystroke goes through the guarded foreground run
// to that exact window. Texts of the person's controls never leave here:
// diagnostics say only whether a node has text. All of it blocks; callers
// run it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/connection.hpp"
#include "browser/consent_ui.hpp"
#include "browser/setup_keys.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/browser/prepare_platform.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::browser {

// One supported browser's setup page.
struct SetupRecipe {
  const char* display_name;
  const char* setup_url;
  std::vector<const char*> page_titles;
  const char* heading;
  const char* checkbox_label;
  std::vector<const char*> close_labels;
  std::uint8_t browser_kind;  // 0 Chrome, 1 Chromium, 2 Edge, 3 Brave
};
// The recipe of a product; none for products without one.
const SetupRecipe* setup_recipe_for(core::BrowserProduct product);

// A failure of the UI work: kind 0 no trusted tree, 2 the window's
// top-level unproven, 3 the window changed owner, 4 anything else.
struct SetupUiError {
  std::uint8_t kind = 4;
  std::string message;
  std::optional<AnyJson> details;
};

// One walked node of the approved window, in walk order.
struct UiNode {
  std::optional<std::size_t> parent;
  std::string role;
  std::string name, description;
  std::optional<std::string> text;
  std::optional<std::string> document_address;
  std::vector<std::string> actions;
  std::uint64_t depth = 0;
  bool in_web_content = false;
  bool excluded = false;
  walk::Tri checked = walk::Tri::unknown;
  walk::Tri enabled = walk::Tri::unknown;
  bool focused = false;
  atspi::AtspiObjectRef ref;
  std::optional<std::pair<atspi::AtspiObjectRef, atspi::AtspiObjectRef>> identity;
  std::optional<ConsentBounds> bounds;
};

struct UiWalk {
  std::vector<UiNode> nodes;
};

// The walk of the approved window only (its proven top-level), 25 s budget.
using WalkSource = std::function<std::variant<UiWalk, SetupUiError>(std::uint32_t pid, std::uint64_t window)>;
std::variant<UiWalk, SetupUiError> trusted_window_walk(std::uint32_t pid, std::uint64_t window);

// ---- recognition (pure) ----
bool ui_role_in(const std::string& role, std::initializer_list<const char*> list);
bool element_text_matches(const UiNode& n, const std::string& text);
enum class AddressVerdict { none, equal, different };
AddressVerdict document_address_verdict(const UiWalk& walk, const std::string& setup_url);
bool setup_page_shown(const UiWalk& walk, const SetupRecipe& recipe, bool title_evidence_allowed);
// The one exact checkbox: none, its node index, or an error for several.
std::variant<std::optional<std::size_t>, SetupUiError> find_remote_debugging_checkbox(const UiWalk& walk,
                                                                                     const SetupRecipe& recipe,
                                                                                     bool title_evidence_allowed);
// The address-and-search fields outside page content.
std::vector<std::size_t> candidate_address_fields(const UiWalk& walk);
// The consent helpers' view of the walk (node ids are walk indexes).
std::vector<ConsentNode> consent_nodes(const UiWalk& walk);
std::vector<ConsentBounds> consent_bounds(const UiWalk& walk);
// Up to 64 redacted nodes outside web documents, last first: role, depth,
// indexes, actions, states, "has_text" and bounds, never a text.
Json redacted_native_nodes(const UiWalk& walk);

// ---- the setup ----
struct SetupState {
  std::uint64_t window = 0;
  const SetupRecipe* recipe = nullptr;
  std::uint32_t pid = 0;
  bool title_evidence_allowed = false;
  bool semantic_toggle_attempted = false;
  // The one trusted centre click of a browser whose checkbox ignores its
  // accessibility action (Edge).
  bool trusted_click_attempted = false;
  bool opened_setup_page = false;
  bool enabled_remote_debugging = false;
  bool focused_setup_address_field = false;
  bool foregrounded_window = false;
  bool injected_global_input = false;
};

// The desktop effects the setup uses, replaceable in tests.
struct SetupDesktop {
  WalkSource walk = trusted_window_walk;
  // ctrl+<key> to the exact window under the guarded foreground run.
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window, const std::string& key)> chord;
  // Enter to the exact window under the guarded run.
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window)> enter;
  // The address steps to the exact window, all in one guarded run.
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window, const KeySteps& steps)>
      address_steps;
  // How the keys travel, which decides whether the address is pasted or typed.
  SetupKeyRoad key_road;
  std::function<std::optional<std::string>()> read_clipboard;  // none: nothing to restore
  std::function<std::optional<std::string>(const std::string& text)> write_clipboard;
  // The accessibility action of a walked node (its identity proven in the window).
  std::function<std::optional<std::string>(const UiNode& node, std::uint32_t pid, std::uint64_t window)> activate;
  // A left click at a screen point, to the exact window under the guarded run.
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y)>
      click;
  // The one foreground pointer click on the consent alert's Allow button,
  // ending by `deadline` (none: the text of its failure). Unset: a prompt
  // still shown after its accessibility action is left alone.
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window,
                                           std::chrono::steady_clock::time_point deadline)>
      foreground_allow;
  // Whether the window is still one of the pid's top-level windows.
  std::function<bool(std::uint32_t pid, std::uint64_t window)> window_owned;
  // The text a walked field shows now; unset: the text the walk read.
  std::function<std::optional<std::string>(const UiNode& node)> field_text;
  std::chrono::milliseconds checkbox_wait{12000};
  std::chrono::milliseconds navigation_wait{12000};
};
SetupDesktop default_setup_desktop();

std::variant<SetupState, SetupUiError> set_remote_debugging_checkbox(const SetupDesktop& desk, std::uint32_t pid,
                                                                     std::uint64_t window, const SetupRecipe& recipe,
                                                                     bool wanted);
std::optional<SetupUiError> navigate_to_setup_page(const SetupDesktop& desk, std::uint32_t pid, std::uint64_t window,
                                                   const SetupRecipe& recipe);
enum class CloseOutcome { not_applicable, closed, not_closed };
CloseOutcome close_setup_page(const SetupDesktop& desk, const SetupState& state);
// The error with {"setup_side_effects": {...}, "cause": ...}, after turning
// the setting back off and closing the tab where this run did those.
SetupUiError browser_setup_side_effects(const SetupDesktop& desk, SetupState& state, SetupUiError error);
// The seven-key effects object of a state.
Json setup_side_effects_json(const SetupState& state, bool closed_setup_page, bool enabled_at_start, bool restored);

// ---- the consent prompt ----
// Cancels an open consent prompt in the window: true when one was found
// and cancelled.
std::variant<bool, SetupUiError> cancel_browser_consent_prompt(const SetupDesktop& desk, std::uint32_t pid,
                                                               std::uint64_t window);
// Answers the prompt with its approving control within 4 s; `marker` is set
// just before the approving action. `may_approve` is asked right before it:
// its text is why approving would approve someone else's connection.
std::optional<core::BrowserRefusal> show_browser_consent_prompt(
    const SetupDesktop& desk, std::shared_ptr<std::atomic<bool>> marker, std::uint32_t pid, std::uint64_t window,
    const std::function<std::optional<std::string>()>& may_approve, bool* prompt_seen);

}  // namespace kiv::platform::browser
