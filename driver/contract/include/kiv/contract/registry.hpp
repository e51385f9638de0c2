// Every contract record the driver declares, for tools that walk them all
// (the fuzz harness, `kiv-driver records`).
#pragma once

#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

const std::vector<const RecordDesc*>& all_records();

}  // namespace kiv::contract
