// The record of a refused browser action: a code from a closed list (agents
// branch on the wire names, so they never change), a sentence for the calling
// agent and an optional detail telling it what to do next. Every engine
// operation that can refuse returns its value or one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct ToolResult;

enum class BrowserRefusalCode : std::uint8_t {
  browser_route_unavailable,
  browser_requires_setup,
  browser_binding_ambiguous,
  browser_binding_stale,
  browser_wrong_target_refused,
  browser_tab_required,
  browser_tab_not_found,
  browser_ref_stale,
  browser_input_trust_unavailable,
  browser_endpoint_owner_mismatch,
  browser_consent_required,
  browser_consent_revoked,
  browser_reconnect_exhausted,
  browser_input_incomplete,
  browser_action_unavailable,
  browser_origin_outside_scope,
  background_unavailable,
};

std::string_view browser_refusal_wire_name(BrowserRefusalCode code);

struct BrowserRefusal {
  std::string message;
  std::optional<AnyJson> detail;
  BrowserRefusalCode code = BrowserRefusalCode::browser_route_unavailable;

  BrowserRefusal() = default;
  BrowserRefusal(BrowserRefusalCode c, std::string m) : message(std::move(m)), code(c) {}
};

// The record with `detail` as its detail (an earlier one is dropped).
BrowserRefusal with_refusal_detail(BrowserRefusal refusal, const Json& detail);

// {"code", "message", "detail" only when present}.
Json browser_refusal_json(const BrowserRefusal& refusal);

// "refused (<code>): <message>" as the one text item, structured content
// {"status":"refused","refusal":...}, no execution record, no error flag.
ToolResult browser_refusal_result(const BrowserRefusal& refusal);

// A value or the refusal that replaced it.
template <class T>
using BrowserResult = std::variant<T, BrowserRefusal>;

template <class T>
const BrowserRefusal* refusal_of(const BrowserResult<T>& r) {
  return std::get_if<BrowserRefusal>(&r);
}

}  // namespace kiv::core
