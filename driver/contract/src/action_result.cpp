#include "kiv/contract/action_result.hpp"
#include "kiv/contract/display.hpp"

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/outputs.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"

namespace kiv::contract {
namespace {

constexpr const char* kCommitDoc =
    "What the driver observed of the target application's own end-of-edit after\na value-setting action.";
constexpr const char* kCommitWordDocs[] = {
    "The edit session was observed to end with the written value in place.",
    "The commit gesture could not be dispatched, or the application replaced\nthe written value at its end-of-edit.",
    "The value survived the gesture, but the only evidence is an\naccessibility read-back. A control whose value is a binding target\n"
    "echoes that read-back whether or not the application took the value.",
};

Json action_commit_schema(SchemaGen&) {
  Json variants = Json::array();
  const auto& words = enum_desc<ActionCommit>().words;
  for (std::size_t i = 0; i < words.size(); ++i)
    variants.push_back(Json{{"type", "string"}, {"const", std::string(words[i])}, {"description", kCommitWordDocs[i]}});
  return Json{{"oneOf", std::move(variants)}};
}

constexpr const char* kDetailDoc =
    "Human-readable readback the evidence rests on (what changed, which\npopup or window appeared and how to target "
    "it). Never request data.";
constexpr const char* kErrorDoc = "Why a `refused` action sent no input, and what to do instead.";
constexpr const char* kNextCallDoc = "A call an agent can make next: `{tool, arguments}`.";
constexpr const char* kArgumentsDoc =
    "The call's arguments. A JSON object on the wire; the SDK records carry\nthe same object as JSON text.";

constexpr const char* kSummaryFieldDoc =
    "The producer's human summary of what happened (resolved points, the\nelement hit, popups that opened, focus "
    "outcome, follow-up calls).\nClients that read only `structuredContent` still get everything the\ntext content "
    "says.";
constexpr const char* kErrorFieldDoc = "Present only with `effect: refused`.";
constexpr const char* kCommittedFieldDoc = "End-of-edit verdict, currently published by macOS text actions.";
constexpr const char* kHintFieldDoc =
    "What to do next, in one short sentence. Present when the effect is\n`unverifiable` or `suspected_noop`, so an "
    "unconfirmed action points at\nthe next step instead of leaving the agent to guess. Also carries a\nsuggestion "
    "to chain steps with `run_steps` after several direct actions\nin a row.";
constexpr const char* kNextCallFieldDoc =
    "The call that moves the task forward, always safe to run as is (a read,\nor a call that keeps the user's window "
    "where it is).";
constexpr const char* kFastPathFieldDoc =
    "Present only when the `fast_path` config key is `on`: the check cost,\nthe target class and the changed regions "
    "since the last read, as one\nJSON object. Absent when the flag is off, so default results are\nunchanged.";

// Writes text held for a JSON object back as the object. Text that is not
// valid JSON is written as a string, so that the output check refuses the
// result instead of the writer inventing an object.
void write_object_text(const std::string& text, Json& out) {
  if (auto parsed = parse_json(text)) out = std::move(*parsed);
  else out = text;
}

}  // namespace

const EnumDesc& kiv_enum_desc(ActionCommit*) {
  static const EnumDesc d{"ActionCommit", {"committed", "not_committed", "unproven"}, kCommitDoc, action_commit_schema};
  return d;
}

ReadError NextCallArguments::read_json(const Json& value, NextCallArguments& out) {
  if (!value.is_object()) return std::string("next_call arguments must be a JSON object");
  out.text = to_text(value);
  return std::nullopt;
}
void NextCallArguments::write_json(const NextCallArguments& value, Json& out) { write_object_text(value.text, out); }
Json NextCallArguments::json_schema(SchemaGen& gen) { return object_schema(gen); }

ReadError FastPathReport::read_json(const Json& value, FastPathReport& out) {
  if (value.is_object()) out.text = to_text(value);
  else out.text.reset();
  return std::nullopt;
}
void FastPathReport::write_json(const FastPathReport& value, Json& out) {
  if (value.text) write_object_text(*value.text, out);
  else out = nullptr;
}
Json FastPathReport::json_schema(SchemaGen& gen) { return object_schema(gen); }

const RecordDesc& ActionDelivery::describe() {
  static const RecordDesc d = RecordBuilder<ActionDelivery>("ActionDelivery")
                                  .deny_unknown()
                                  .req<&ActionDelivery::mode>("mode")
                                  .dflt<&ActionDelivery::delivered_count>("delivered_count", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& ActionEvidence::describe() {
  static const RecordDesc d = RecordBuilder<ActionEvidence>("ActionEvidence")
                                  .deny_unknown()
                                  .req<&ActionEvidence::kind>("kind")
                                  .dflt<&ActionEvidence::detail>("detail", {.doc = kDetailDoc, .omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& ActionEscalation::describe() {
  static const RecordDesc d = RecordBuilder<ActionEscalation>("ActionEscalation")
                                  .deny_unknown()
                                  .req<&ActionEscalation::target>("target")
                                  .req<&ActionEscalation::reason>("reason")
                                  .build();
  return d;
}

const RecordDesc& ActionError::describe() {
  static const RecordDesc d = RecordBuilder<ActionError>("ActionError")
                                  .doc(kErrorDoc)
                                  .deny_unknown()
                                  .req<&ActionError::code>("code")
                                  .dflt<&ActionError::hint>("hint", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& ActionNextCall::describe() {
  static const RecordDesc d = RecordBuilder<ActionNextCall>("ActionNextCall")
                                  .doc(kNextCallDoc)
                                  .deny_unknown()
                                  .req<&ActionNextCall::tool>("tool")
                                  .req<&ActionNextCall::arguments>("arguments", {.doc = kArgumentsDoc, .schema = object_schema})
                                  .build();
  return d;
}

const RecordDesc& ActionResult::describe() {
  using R = ActionResult;
  static const RecordDesc d =
      RecordBuilder<R>("ActionResult")
          .deny_unknown()
          .req<&R::effect>("effect")
          .req<&R::route>("route")
          .dflt<&R::delivery>("delivery", {.omit_default = true})
          .dflt<&R::evidence>("evidence", {.omit_default = true})
          .dflt<&R::escalation>("escalation", {.omit_default = true})
          .dflt<&R::summary>("summary", {.doc = kSummaryFieldDoc, .omit_default = true})
          .dflt<&R::error>("error", {.doc = kErrorFieldDoc, .omit_default = true})
          .dflt<&R::committed>("committed", {.doc = kCommittedFieldDoc, .omit_default = true})
          .dflt<&R::hint>("hint", {.doc = kHintFieldDoc, .omit_default = true})
          .dflt<&R::next_call>("next_call", {.doc = kNextCallFieldDoc, .omit_default = true})
          .dflt<&R::fast_path>("fast_path", {.doc = kFastPathFieldDoc, .schema = object_schema, .omit_default = true})
          .build();
  return d;
}

namespace {
std::string violation(ActionResultViolation v) { return std::string(display_text(v)); }
}  // namespace

std::optional<std::string> action_result_invariant_message(const ActionResult& r) {
  switch (r.effect) {
    case ActionEffect::confirmed:
      if (!r.evidence || r.evidence->empty()) return violation(ActionResultViolation::confirmed_without_evidence);
      break;
    case ActionEffect::partial:
      if (!r.delivery || !r.delivery->delivered_count) return violation(ActionResultViolation::partial_without_delivered_count);
      break;
    case ActionEffect::unverifiable:
    case ActionEffect::suspected_noop:
      break;
    case ActionEffect::refused:
      if (r.delivery) return violation(ActionResultViolation::refused_with_delivery);
      if (r.evidence) return violation(ActionResultViolation::refused_with_evidence);
      return std::nullopt;
  }
  if (r.error) return violation(ActionResultViolation::error_without_refusal);
  return std::nullopt;
}

ReadError check_action_result(const Json& value) {
  auto record = read<ActionResult>(value);
  if (!record) return std::move(record).error();
  return action_result_invariant_message(*record);
}

template <>
ReadError check_output<ActionResult>(const Json& value) {
  return check_action_result(value);
}

Json action_result_schema() {
  return compact_output_schema(schema_of<ActionResult>(contract_schema_settings()), /*open_root=*/false);
}

}  // namespace kiv::contract
