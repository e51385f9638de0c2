#include "kiv/contract/verification.hpp"

#include "kiv/contract/cursor.hpp"
#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

// One to eight predicates: the length rule keeps only the array keywords.
Json expect_schema(SchemaGen& gen) {
  Json s = Codec<std::vector<StatePredicate>>::schema(gen);
  s["minItems"] = 1;
  s["maxItems"] = 8;
  return s;
}

Json unknown_reason_schema(SchemaGen&) {
  Json words = Json::array();
  for (auto w : enum_desc<UnknownReason>().words) words.push_back(std::string(w));
  return Json{{"anyOf", Json::array({Json{{"type", "string"}, {"enum", std::move(words)}}, Json{{"type", "null"}}})}};
}

}  // namespace

const RecordDesc& ElementSelector::describe() {
  using R = ElementSelector;
  static const RecordDesc d =
      RecordBuilder<R>("ElementSelector")
          .deny_unknown()
          .dflt<&R::role>("role", {.schema = nonempty_string_schema, .omit_default = true})
          .dflt<&R::label_contains>("label_contains", {.schema = nonempty_string_schema, .omit_default = true})
          .build();
  return d;
}

const RecordDesc& BoundsExpectation::describe() {
  using R = BoundsExpectation;
  static const RecordDesc d =
      RecordBuilder<R>("BoundsExpectation")
          .deny_unknown()
          .req<&R::x>("x", {.schema = number_schema})
          .req<&R::y>("y", {.schema = number_schema})
          .req<&R::width>("width", {.schema = number_schema})
          .req<&R::height>("height", {.schema = number_schema})
          .dflt<&R::tolerance_px>("tolerance_px", {.schema = tolerance_schema, .omit_default = true})
          .build();
  return d;
}

const RecordDesc& WindowPredicate::describe() {
  using R = WindowPredicate;
  static const RecordDesc d = RecordBuilder<R>("WindowPredicate")
                                  .deny_unknown()
                                  .dflt<&R::exists>("exists", {.omit_default = true})
                                  .dflt<&R::bounds>("bounds", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& ElementPredicate::describe() {
  using R = ElementPredicate;
  static const RecordDesc d =
      RecordBuilder<R>("ElementPredicate")
          .deny_unknown()
          .req<&R::selector>("selector")
          .dflt<&R::exists>("exists", {.doc = "Assert that at least one trusted element matches the selector.\n\n"
                                              "Element walks are not yet exhaustive on every platform, so absence\n"
                                              "cannot be proven. `false` is rejected instead of returning an\n"
                                              "indefinitely-unknown predicate.",
                                       .schema = boolean_schema,
                                       .omit_default = true})
          .dflt<&R::value_equals>("value_equals", {.omit_default = true})
          .dflt<&R::enabled>("enabled", {.omit_default = true})
          .dflt<&R::selected>("selected", {.omit_default = true})
          .build();
  return d;
}

const RecordDesc& StatePredicate::describe() {
  using R = StatePredicate;
  static const RecordDesc d = RecordBuilder<R>("StatePredicate")
                                  .deny_unknown()
                                  .dflt<&R::window>("window", {.omit_default = true})
                                  .dflt<&R::element>("element", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VerifyStateInput::describe() {
  using R = VerifyStateInput;
  static const RecordDesc d =
      RecordBuilder<R>("VerifyStateInput")
          .deny_unknown()
          .req<&R::pid>("pid",
                        {.doc = "Exact process whose window may be observed.", .schema = positive_integer_schema})
          .req<&R::window_id>("window_id", {.doc = "Exact native window identifier.", .schema = integer_schema})
          .req<&R::expect>("expect",
                           {.doc = "One to eight predicates, combined with logical AND.", .schema = expect_schema})
          .dflt<&R::session>(
              "session",
              {.doc = "For multi-call work, prefer a short public session label and repeat it on every call that\n"
                      "accepts it. This field never selects capture modality or authorization.",
               .schema = string_schema,
               .omit_default = true})
          .dflt<&R::timeout_ms>(
              "timeout_ms",
              {.doc = "Bounded wait. Zero performs one sample.", .schema = timeout_schema, .omit_default = true})
          .dflt<&R::stable_samples>("stable_samples",
                                    {.doc = "Consecutive satisfied samples required before returning success.",
                                     .schema = stable_samples_schema,
                                     .omit_default = true})
          .dflt<&R::include_screenshot>("include_screenshot",
                                        {.doc = "Return the final window screenshot as image content for a multimodal\n"
                                                "caller. The driver does not interpret that image.",
                                         .omit_default = true})
          .build();
  return d;
}

const RecordDesc& PredicateOutcome::describe() {
  using R = PredicateOutcome;
  static const RecordDesc d =
      RecordBuilder<R>("PredicateOutcome")
          .req<&R::index>("index")
          .req<&R::status>("status")
          .opt<&R::unknown_reason>("unknown_reason", {.schema = unknown_reason_schema})
          .opt<&R::observed_json>("observed_json", {.doc = "Normalized, bounded JSON projection of the matched state.",
                                                    .schema = outputs_anyof_schema})
          .build();
  return d;
}

const RecordDesc& VerifyStateOutput::describe() {
  using R = VerifyStateOutput;
  static const RecordDesc d = RecordBuilder<R>("VerifyStateOutput")
                                  .req<&R::status>("status")
                                  .req<&R::stable>("stable")
                                  .req<&R::elapsed_ms>("elapsed_ms")
                                  .req<&R::samples>("samples")
                                  .req<&R::predicates>("predicates")
                                  .build();
  return d;
}

}  // namespace kiv::contract
