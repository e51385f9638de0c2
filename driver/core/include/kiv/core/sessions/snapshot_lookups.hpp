// The two lookups over a runtime's snapshot store that the core asks
// before a tool runs: which process an element token of a call names, and
// which window a snapshot id of a process stands for. The assembly builds
// them once and keeps them in the tool context under "snapshot_lookups";
// each holds a reference to the store, released with the lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::core {

struct SnapshotLookups {
  std::function<std::optional<ElementTokenOwner>(const Json& args)> element_token_owner;
  // None unless the pid fits a signed 32-bit integer and the id is "s" and
  // eight hexadecimal digits (either case).
  std::function<std::optional<std::uint64_t>(std::int64_t pid, std::string_view snapshot_id)> snapshot_window;
};

SnapshotLookups make_snapshot_lookups(std::shared_ptr<SnapshotStore> store);

}  // namespace kiv::core
