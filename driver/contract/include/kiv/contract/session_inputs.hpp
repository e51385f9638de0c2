// Argument records of get_session, list_sessions and end_session. They skip
// keys they do not declare; every field may be left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

struct GetSessionInput {
  std::optional<std::string> session;
  KIV_RECORD(GetSessionInput);
};

// `limit` defaults to 50 and is limited to 1..100 by the tool, not here.
struct ListSessionsInput {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  KIV_RECORD(ListSessionsInput);
};

struct EndSessionInput {
  std::optional<std::string> session;
  KIV_RECORD(EndSessionInput);
};

}  // namespace kiv::contract
