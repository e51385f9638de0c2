// The result record of every acting tool (click, drag, scroll, hotkey,
// type_text, set_value, invoke_menu, ...): what the action did, by which
// route and delivery, what the outcome rests on, and where to go next.
//
// Reading follows the common record rules; every record here refuses unknown
// keys. The effect-bound invariants are separate from reading:
// `check_action_result` reads and then applies them, and is the output check
// of the acting tools (check_output<ActionResult> is the same check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

enum class ActionEffect { confirmed, partial, unverifiable, suspected_noop, refused };
KIV_ENUM(ActionEffect, "confirmed", "partial", "unverifiable", "suspected_noop", "refused")

enum class ActionRoute { accessibility, synthetic_events, global_input, system_api, dom, trusted_input };
KIV_ENUM(ActionRoute, "accessibility", "synthetic_events", "global_input", "system_api", "dom", "trusted_input")

enum class ActionDeliveryMode { background, foreground, not_applicable, unknown };
KIV_ENUM(ActionDeliveryMode, "background", "foreground", "not_applicable", "unknown")

enum class ActionEvidenceKind { value_readback, window_change };
KIV_ENUM(ActionEvidenceKind, "value_readback", "window_change")

enum class ActionEscalationTarget { pixel, foreground, page, session };
KIV_ENUM(ActionEscalationTarget, "pixel", "foreground", "page", "session")

enum class ActionEscalationReason {
  route_unavailable,
  delivery_failed,
  effect_unconfirmed,
  suspected_noop,
  permission_required,
};
KIV_ENUM(ActionEscalationReason, "route_unavailable", "delivery_failed", "effect_unconfirmed", "suspected_noop",
         "permission_required")

// The end-of-edit verdict of a value-setting action. Its schema documents
// each word, so it is described by hand in the .cpp file.
enum class ActionCommit { committed, not_committed, unproven };
const EnumDesc& kiv_enum_desc(ActionCommit*);

struct ActionDelivery {
  ActionDeliveryMode mode = ActionDeliveryMode::unknown;
  std::optional<std::uint32_t> delivered_count;
  KIV_RECORD(ActionDelivery);
};

struct ActionEvidence {
  ActionEvidenceKind kind = ActionEvidenceKind::value_readback;
  std::optional<std::string> detail;
  KIV_RECORD(ActionEvidence);
};

struct ActionEscalation {
  ActionEscalationTarget target = ActionEscalationTarget::pixel;
  ActionEscalationReason reason = ActionEscalationReason::route_unavailable;
  KIV_RECORD(ActionEscalation);
};

struct ActionError {
  std::string code;
  std::optional<std::string> hint;
  KIV_RECORD(ActionError);
};

// The arguments of a next call: a JSON object on the wire, kept as its
// compact JSON text. Anything but an object is refused when read.
struct NextCallArguments {
  std::string text = "{}";
  friend bool operator==(const NextCallArguments&, const NextCallArguments&) = default;

  static ReadError read_json(const Json& value, NextCallArguments& out);
  static void write_json(const NextCallArguments& value, Json& out);
  static Json json_schema(SchemaGen& gen);
};

struct ActionNextCall {
  std::string tool;
  NextCallArguments arguments;
  KIV_RECORD(ActionNextCall);
};

// The optional fast-path change report, kept as the compact JSON text of an
// object. A value that is not an object reads as no report, without error.
struct FastPathReport {
  std::optional<std::string> text;
  friend bool operator==(const FastPathReport&, const FastPathReport&) = default;

  static ReadError read_json(const Json& value, FastPathReport& out);
  static void write_json(const FastPathReport& value, Json& out);
  static Json json_schema(SchemaGen& gen);
};

struct ActionResult {
  ActionEffect effect = ActionEffect::unverifiable;
  ActionRoute route = ActionRoute::accessibility;
  std::optional<ActionDelivery> delivery;
  // Absent and empty differ: a refused result may carry neither.
  std::optional<std::vector<ActionEvidence>> evidence;
  std::optional<ActionEscalation> escalation;
  std::optional<std::string> summary;
  std::optional<ActionError> error;
  std::optional<ActionCommit> committed;
  std::optional<std::string> hint;
  std::optional<ActionNextCall> next_call;
  FastPathReport fast_path;
  KIV_RECORD(ActionResult);
};

// The first effect-bound rule the record breaks, or nothing.
std::optional<std::string> action_result_invariant_message(const ActionResult& result);

// Reads `value` as an ActionResult and applies the invariants: nothing, or
// the reader's message, or the first broken invariant's message.
ReadError check_action_result(const Json& value);

template <>
ReadError check_output<ActionResult>(const Json& value);

// The output schema every acting tool advertises: generated inline, every
// "title" and "description" removed, the root closed.
Json action_result_schema();

}  // namespace kiv::contract
