// The public ActionResult written as the JSON object the Linux tools place in
// their structured content. The member order is part of the output: effect,
// route, delivery, evidence, escalation, summary, error, committed, hint,
// next_call, fast_path; absent members are left out, never null.
#pragma once

#include "kiv/contract/action_result.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

// Fails only when next_call's arguments or fast_path hold text that is not
// a JSON object.
Result<Json> action_result_to_json(const contract::ActionResult& result);

}  // namespace kiv::platform::actions
