#include <nlohmann/json.hpp>

#include "kiv/core/sessions/snapshot_lookups.hpp"

#include <cstdint>

namespace kiv::core {

std::optional<ElementTokenOwner> element_token_owner(SnapshotStore& store, const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("element_token");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto token = parse_element_token(it->get<std::string>());
  if (!token) return std::nullopt;
  auto pid = store.token_owner_pid(token->snapshot_key);
  if (!pid) return std::nullopt;
  OwnerLabel owner;
  if (auto s = args.find("_session_id"); s != args.end() && s->is_string()) owner = s->get<std::string>();
  ElementTokenOwner out;
  out.pid = *pid;
  out.session_snapshots = store.current_snapshot_ids(*pid, owner);
  out.live = store.snapshot_window(*pid, snapshot_id_text(token->snapshot_key)).has_value();
  return out;
}

SnapshotLookups make_snapshot_lookups(std::shared_ptr<SnapshotStore> store) {
  SnapshotLookups out;
  out.element_token_owner = [store](const Json& args) { return element_token_owner(*store, args); };
  out.snapshot_window = [store](std::int64_t pid, std::string_view id) -> std::optional<std::uint64_t> {
    if (pid < INT32_MIN || pid > INT32_MAX) return std::nullopt;
    return store->snapshot_window(static_cast<std::int32_t>(pid), id);
  };
  return out;
}

}  // namespace kiv::core
