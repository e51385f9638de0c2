// The element-token owner lookup over the snapshot store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::core {
namespace {

SharedElementTable one_row() {
  auto t = std::make_shared<ElementTable>();
  (*t)[1] = CachedElement{};
  return t;
}

TEST(ElementTokenOwner, ReplacedTokensKeepTheirPidButAreNotLive) {
  SnapshotStore store("token-owner-test");
  auto first = store.store_snapshot(77, 5, one_row(), std::nullopt, {}, true);
  ASSERT_TRUE(first);
  const std::string token = element_token_text(first->key, 1);
  auto owner = element_token_owner(store, Json{{"element_token", token}});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, 77);
  EXPECT_TRUE(owner->live);
  ASSERT_EQ(owner->session_snapshots.size(), 1u);
  EXPECT_EQ(owner->session_snapshots[0].second, 5u);

  auto second = store.store_snapshot(77, 5, one_row(), std::nullopt, {}, true);
  ASSERT_TRUE(second);
  owner = element_token_owner(store, Json{{"element_token", token}});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, 77);
  EXPECT_FALSE(owner->live);
  // Another session sees none of the unowned snapshots.
  owner = element_token_owner(store, Json{{"element_token", token}, {"_session_id", "other"}});
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->session_snapshots.empty());

  EXPECT_FALSE(element_token_owner(store, Json{{"element_token", "sffffff00:1"}}));
  EXPECT_FALSE(element_token_owner(store, Json{{"element_token", 5}}));
  // Snapshot ids read in either case.
  const std::string id = snapshot_id_text(second->key);
  std::string upper = id;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(store.snapshot_window(77, upper), store.snapshot_window(77, id));
  EXPECT_FALSE(store.snapshot_window(77, id.substr(0, 8)));
}

}  // namespace
}  // namespace kiv::core
