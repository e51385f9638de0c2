#include <nlohmann/json.hpp>

#include "kiv/core/sessions/snapshot_store.hpp"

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

}  // namespace kiv::core
