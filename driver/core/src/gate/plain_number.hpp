// Numbers as the policy messages print them.
#pragma once

#include <string>

namespace kiv::core::gate_detail {

// The shortest decimal text that reads back as the same double, never in
// exponent form: 1, 0.5, 100000000000000000000, 0.0000001. Not-a-number
// and the infinities print as NaN, inf and -inf.
std::string plain_number(double v);

}  // namespace kiv::core::gate_detail
