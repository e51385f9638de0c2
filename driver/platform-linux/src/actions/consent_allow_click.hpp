// The pointer click on the Allow button of a Chromium-family browser's own
// "Allow remote debugging?" alert, for when its accessibility action is not
// enough. It runs as a task of its own: the caller's action context is
// carried onto the task's thread, and the whole attempt has one deadline.
//
// The click only ever goes through the guarded foreground run: the exact
// window of the exact process is activated and proved first, the alert and
// its Allow button are recognised in that window's own accessibility tree
// (never by label), and one left click lands on the button's middle. Nothing
// is sent once the attempt's deadline has passed; the pointer senders
// release what they press on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/setup_ui.hpp"
#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::actions {

struct ConsentClickTask {
  // The caller's action context; with none the task makes one that ends at
  // the deadline.
  std::shared_ptr<session::ActionContext> context;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::chrono::steady_clock::time_point deadline;
};

// The task body. Nothing on success, else the text of the failure.
std::optional<std::string> run_consent_click_task(ConsentClickTask task);

// Whether a task's failure only says the alert was no longer there when the
// click's own walk looked (it may have closed on its own meanwhile).
bool consent_click_found_no_alert(const std::string& task_output);

// Recognises the Allow button in a walk of the approved window and returns
// the desktop point of its middle, or the reason there is none.
Result<std::pair<std::int32_t, std::int32_t>> consent_allow_point(const browser::UiWalk& walk);

// Whether the top-level window at a desktop point is `window` or another
// window of process `pid` (X11): a click there cannot land in another
// application's window stacked over the button.
bool x11_point_on_process_window(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y);

// The body run inside the guarded foreground run: walk, recognise, click.
Result<Done> click_native_consent_allow(std::uint32_t pid, std::uint64_t window);

}  // namespace kiv::platform::actions
