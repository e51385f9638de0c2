// The capability stages of an admitted call, one per capability class, in
// their fixed order: observation and computer history, clipboard, file
// transfer and output, desktop input, browser dialog, browser tab input,
// process termination and the review of driver configuration changes.
//
// A stage lets the call pass, refuses it, or asks for consent bound to the
// exact resource the call touches. Whether consent is asked follows from the
// permission mode, the tool's own answers, whether this runtime launched the
// target process and the runtime's approved capability manifest: with a
// manifest, every consent stage asks, so that the manifest is consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/call_state.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The stages that run before the call is admitted to its session: whether
// the process a process_control call targets was launched by this runtime
// (standard mode may end only those), unbounded page scripts (unrestricted
// mode only) and operating-system permission prompts (never from the agent's
// tool path). Nothing, or the refusal that ends the call.
Task<std::optional<ToolResult>> run_pre_admission_stages(CallState& state);

// The key the processes a call launches are recorded under: its session
// label, or for an unnamed session the runtime namespace, a NUL and
// "anonymous-launch".
std::string launched_process_key(const CallSessionKeys& keys);

// Nothing when every stage lets the call pass, else the refusal that ends
// it. Every call also gets its redacted arguments (state.redacted_args), the
// copy the recording keeps. Stages read the call arguments (state.consent_args); file transfer may
// rewrite them and rebuild the handler arguments, and process termination
// writes the approved fingerprint into the handler arguments.
Task<std::optional<ToolResult>> run_capability_stages(CallState& state);

// set_config's key rules on the handler arguments: a retired key, then the
// keys only the driver's operator may set. Nothing for other tools.
std::optional<ToolResult> check_config_key_rules(std::string_view tool, const Json& handler_args);

// The display's identity read from the registry's get_screen_size:
// {"kind": "display", "width", "height", "scale_factor"}, or the failure text.
Task<Expected<Json, std::string>> display_identity(CallState& state);

}  // namespace kiv::core
