// Records of verify_state: the predicates a caller asks about one exact
// window, and the per-predicate outcomes the tool returns.
//
// The input records refuse unknown keys; the output records skip them. The
// records carry no behaviour: the tool judges predicate combinations, applies
// the defaults (timeout 5000 ms, 2 stable samples) and samples the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

enum class VerificationStatus : std::uint8_t { satisfied, unsatisfied, unknown };
KIV_ENUM(VerificationStatus, "satisfied", "unsatisfied", "unknown")

enum class UnknownReason : std::uint8_t {
  invalid_predicate,
  unsupported_predicate,
  untrusted_source,
  multi_match,
  target_missing,
  observation_unavailable,
  stability_unproven,
};
KIV_ENUM(UnknownReason, "invalid_predicate", "unsupported_predicate", "untrusted_source", "multi_match",
         "target_missing", "observation_unavailable", "stability_unproven")

struct ElementSelector {
  std::optional<std::string> role;
  std::optional<std::string> label_contains;
  KIV_RECORD(ElementSelector);
};

struct BoundsExpectation {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> tolerance_px;
  KIV_RECORD(BoundsExpectation);
};

struct WindowPredicate {
  std::optional<bool> exists;
  std::optional<BoundsExpectation> bounds;
  KIV_RECORD(WindowPredicate);
};

struct ElementPredicate {
  ElementSelector selector;
  std::optional<bool> exists;
  std::optional<std::string> value_equals;
  std::optional<bool> enabled;
  std::optional<bool> selected;
  KIV_RECORD(ElementPredicate);
};

// One predicate; which combinations of `window` and `element` make sense is
// the tool's judgement.
struct StatePredicate {
  std::optional<WindowPredicate> window;
  std::optional<ElementPredicate> element;
  KIV_RECORD(StatePredicate);
};

struct VerifyStateInput {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  std::vector<StatePredicate> expect;
  std::optional<std::string> session;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> stable_samples;
  std::optional<bool> include_screenshot;
  KIV_RECORD(VerifyStateInput);
};

// One predicate's outcome. `unknown_reason` and `observed_json` are always
// written (null when absent); `observed_json` holds JSON text.
struct PredicateOutcome {
  std::uint64_t index = 0;
  VerificationStatus status = VerificationStatus::unknown;
  std::optional<UnknownReason> unknown_reason;
  std::optional<std::string> observed_json;
  KIV_RECORD(PredicateOutcome);
};

struct VerifyStateOutput {
  VerificationStatus status = VerificationStatus::unknown;
  bool stable = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t samples = 0;
  std::vector<PredicateOutcome> predicates;
  KIV_RECORD(VerifyStateOutput);
};

}  // namespace kiv::contract
