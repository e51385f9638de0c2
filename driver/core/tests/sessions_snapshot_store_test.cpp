#include "kiv/core/sessions/snapshot_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {
namespace {

Json J(const char* text) { return *parse_json(text); }

SharedElementTable rows(std::size_t n) {
  auto t = std::make_shared<ElementTable>();
  for (std::size_t i = 0; i < n; ++i) {
    CachedElement e;
    e.role = "push button";
    e.name = "row " + std::to_string(i);
    (*t)[i] = e;
  }
  return t;
}

ScreenshotInput shot(double scale = 1, std::uint8_t kind = 0, double w = 800, double h = 600) {
  return ScreenshotInput{true, scale, kind, w, h};
}

struct Store : ::testing::Test {
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  SnapshotStore store{"test", registry};
  OwnerLabel A = std::string("A");
  OwnerLabel B = std::string("B");

  std::uint32_t read(std::int32_t pid, std::uint64_t window, const OwnerLabel& owner, std::size_t n = 20,
                     ScreenshotInput s = shot()) {
    return store.store_snapshot(pid, window, rows(n), owner, s, true)->key;
  }
  static const Json& structured(const ToolResult& r) { return *r.structured_json(); }
};

TEST(ElementToken, PrintedAndReadBack) {
  EXPECT_EQ(element_token_text(42, 11), "s0000002a:11");
  EXPECT_EQ(element_token_text(1, 0), "s00000001:0");
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t key;
    std::uint64_t row;
  };
  for (const Case& c : std::vector<Case>{
           {"s0000002a:11", true, 42, 11},
           {"s0000002A:11", true, 42, 11},
           {"s+000002a:11", true, 42, 11},
           {"s0000002a:+11", true, 42, 11},
           {"s0000002a:011", true, 42, 11},
           {"s0000002a:18446744073709551615", true, 42, UINT64_MAX},
           {"s0000002a:18446744073709551616", false, 0, 0},
           {"s000002a:11", false, 0, 0},
           {"s0000002a:", false, 0, 0},
           {"S0000002a:11", false, 0, 0},
           {"t0000002a:11", false, 0, 0},
           {"s0000002a:1:2", false, 0, 0},
           {"s0000002a:-1", false, 0, 0},
           {"s0000002a:+", false, 0, 0},
           {"s0000002a: 1", false, 0, 0},
           {"s0000002g:1", false, 0, 0},
           {"11", false, 0, 0},
       }) {
    auto t = read_element_token(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->snapshot_key, c.key) << c.text;
      EXPECT_EQ(t->index, c.row) << c.text;
    }
  }
}

TEST_F(Store, RereadReplacesAndReportsTheOldKey) {
  auto first = store.store_snapshot(7, 100, rows(3), A, shot(), true);
  auto second = store.store_snapshot(7, 100, rows(3), A, shot(), true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->key, first->key + 1);
  EXPECT_EQ(second->invalidated, std::vector<std::uint32_t>{first->key});
  auto items = store.find_window_snapshot_items(7, A);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].key, second->key);
  auto counter = store.read_counter("A", 7, 100);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->count, 2u);
  EXPECT_EQ(counter->latest_key, second->key);
}

TEST_F(Store, NinthWindowEvictsTheOldestOfThatOwnerOnly) {
  read(7, 999, B);
  std::vector<std::uint32_t> keys;
  for (std::uint64_t w = 1; w <= 8; ++w) keys.push_back(read(7, w, A));
  auto ninth = store.store_snapshot(7, 9, rows(1), A, shot(), true);
  EXPECT_EQ(ninth->invalidated, std::vector<std::uint32_t>{keys[0]});
  auto items = store.find_window_snapshot_items(7, A);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items.front().window_id, 2u);
  EXPECT_EQ(items.back().window_id, 9u);
  EXPECT_EQ(store.find_window_snapshot_items(7, B).size(), 1u);
  for (std::uint64_t w = 1; w <= 9; ++w) EXPECT_TRUE(store.read_counter("A", 7, w)) << w;
}

TEST_F(Store, SessionsKeepTheirOwnRecords) {
  auto a = read(7, 100, A);
  auto b = store.store_snapshot(7, 100, rows(1), B, shot(), true);
  EXPECT_TRUE(b->invalidated.empty());
  EXPECT_EQ(store.find_current_snapshot(7, 100, A)->key, a);
  EXPECT_EQ(store.find_current_snapshot(7, 100, B)->key, b->key);
  EXPECT_FALSE(store.find_current_snapshot(7, 100, std::nullopt));
}

TEST_F(Store, FrameCarriesOverOnlyForAnUnchangedKindOneWindow) {
  struct Case {
    std::uint8_t previous_kind;
    double dw, dh;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{1, 0.4, 0.4, true}, {1, 0.5, 0, false}, {1, 0, -0.5, false},
                                         {0, 0, 0, false}}) {
    OwnerLabel owner = "frame-" + std::to_string(c.previous_kind) + std::to_string(c.dw) + std::to_string(c.dh);
    store.store_snapshot(3, 1, rows(1), owner, shot(2, c.previous_kind, 800, 600), true);
    auto before = store.find_current_snapshot(3, 1, owner)->frame;
    ScreenshotInput none{false, 1, std::uint8_t{1}, 800 + c.dw, 600 + c.dh};
    store.store_snapshot(3, 1, rows(1), owner, none, true);
    auto after = store.find_current_snapshot(3, 1, owner)->frame;
    ASSERT_EQ(after.has_value(), c.kept) << c.previous_kind << " " << c.dw << " " << c.dh;
    if (c.kept) {
      EXPECT_EQ(after->frame_id, before->frame_id);
      EXPECT_EQ(after->pixel_scale, 2);
    }
  }
}

TEST_F(Store, InvalidatedQueueKeepsTheLatest256) {
  std::uint32_t first = read(5, 1, A);
  for (int i = 0; i < 257; ++i) read(5, 1, A);
  auto q = store.invalidated_keys();
  ASSERT_EQ(q.size(), 256u);
  EXPECT_NE(q.front().first, first);
  EXPECT_EQ(q.front().first, first + 1);
  EXPECT_EQ(store.token_owner_pid(first + 1), 5);
  EXPECT_FALSE(store.token_owner_pid(first));
}

TEST_F(Store, EndedSessionRemovesItsRecordsOnly) {
  auto a1 = read(7, 1, A);
  read(7, 2, B);
  read(7, 3, std::nullopt);
  auto a2 = read(8, 1, A);
  store.remove_session_snapshots("A");
  EXPECT_TRUE(store.find_window_snapshot_items(7, A).empty());
  EXPECT_EQ(store.find_window_snapshot_items(7, B).size(), 1u);
  EXPECT_EQ(store.find_window_snapshot_items(7, std::nullopt).size(), 1u);
  EXPECT_TRUE(store.find_window_snapshot_items(8, A).empty());
  auto q = store.invalidated_keys();
  EXPECT_NE(std::find(q.begin(), q.end(), std::pair<std::uint32_t, std::int32_t>{a1, 7}), q.end());
  EXPECT_NE(std::find(q.begin(), q.end(), std::pair<std::uint32_t, std::int32_t>{a2, 8}), q.end());
  EXPECT_TRUE(store.read_counter("A", 7, 1));
}

TEST_F(Store, EndedOwnerStoresNothing) {
  {
    std::lock_guard lock(registry->mutex());
    SessionSlot ended;
    ended.state = SessionState::ended;
    registry->slots.emplace("gone", std::move(ended));
  }
  EXPECT_FALSE(store.store_snapshot(7, 1, rows(1), std::string("gone"), shot(), true));
  EXPECT_TRUE(store.store_snapshot(7, 1, rows(1), std::nullopt, shot(), true));
}

TEST_F(Store, WindowPixelFrame) {
  read(7, 1, A, 3, shot(2));
  read(7, 2, A, 3, shot(2));
  read(7, 5, B, 3, shot(1));
  store.store_snapshot(7, 6, rows(1), A, ScreenshotInput{}, true);

  auto frame = std::get<WindowPixelFrame>(store.resolve_window_pixel_frame(7, 1, A));
  EXPECT_EQ(frame.pixel_scale, 2);
  struct Case {
    std::optional<std::uint64_t> window;
    OwnerLabel owner;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{6, A, "no_screenshot"},
                                         {5, A, "other_session"},
                                         {9, A, "window_never_read"},
                                         {std::nullopt, std::string("C"), "window_never_read"},
                                         {std::nullopt, A, "ambiguous_window"}}) {
    auto r = store.resolve_window_pixel_frame(7, c.window, c.owner);
    ASSERT_TRUE(std::holds_alternative<ToolResult>(r)) << c.reason;
    EXPECT_EQ(structured(std::get<ToolResult>(r))["reason"], c.reason);
  }
  // Without a window: equal scales on every record of the caller pass.
  read(9, 1, A, 3, shot(1.5));
  read(9, 2, A, 3, shot(1.5));
  EXPECT_TRUE(std::holds_alternative<WindowPixelFrame>(store.resolve_window_pixel_frame(9, std::nullopt, A)));
  read(9, 2, A, 3, shot(1.25));
  EXPECT_TRUE(std::holds_alternative<ToolResult>(store.resolve_window_pixel_frame(9, std::nullopt, A)));
  store.store_snapshot(10, 1, rows(1), A, ScreenshotInput{}, true);
  auto single = store.resolve_window_pixel_frame(10, std::nullopt, A);
  EXPECT_EQ(structured(std::get<ToolResult>(single))["reason"], "no_screenshot");
}

TEST_F(Store, ZoomContextFollowsTheRecordItWasCutFrom) {
  read(7, 1, A, 3, shot(2));
  auto frames = store.find_session_window_frames(1, A);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(store.record_zoom_context(7, frames[0], A, 10, 20, 2.5));
  auto zoom = store.lookup_window_snapshot(7, 1, A);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->zoom_factor, 2.5);
  EXPECT_TRUE(store.lookup_window_snapshot(7, std::nullopt, A));
  EXPECT_FALSE(store.lookup_window_snapshot(7, 1, B));
  // A refreshed frame clears it; a stale frame can no longer record one.
  EXPECT_TRUE(store.refresh_screenshot_frame(7, 1, A, shot(2)));
  EXPECT_FALSE(store.lookup_window_snapshot(7, 1, A));
  EXPECT_FALSE(store.record_zoom_context(7, frames[0], A, 0, 0, 1));
}

TEST_F(Store, SmallQueries) {
  auto key = read(7, 44, A);
  EXPECT_EQ(store.snapshot_window(7, snapshot_id_text(key)), 44u);
  EXPECT_FALSE(store.snapshot_window(8, snapshot_id_text(key)));
  EXPECT_FALSE(store.snapshot_window(7, snapshot_id_text(key) + ":1"));
  EXPECT_TRUE(store.window_has_tree(7, 44));
  store.store_snapshot(7, 45, rows(0), B, shot(), false);
  EXPECT_FALSE(store.window_has_tree(7, 45));
  EXPECT_EQ(store.element_window(key, 3), (WindowRef{7, 44}));
  EXPECT_FALSE(store.element_window(key, 300));
  store.remove_snapshot(7, 44, A);
  EXPECT_FALSE(store.find_current_snapshot(7, 44, A));
  EXPECT_EQ(store.invalidated_keys().back().first, key);
}

TEST(SnapshotStoreIndex, LaterStoreUnderTheSameKeyWins) {
  auto first = std::make_shared<SnapshotStore>("index-key");
  register_snapshot_store(first);
  auto second = std::make_shared<SnapshotStore>("index-key");
  register_snapshot_store(second);
  EXPECT_EQ(find_snapshot_store("index-key"), second);
  first.reset();
  EXPECT_EQ(find_snapshot_store("index-key"), second);
  second.reset();
  EXPECT_FALSE(find_snapshot_store("index-key"));
}

// ---- Element target resolution ----

struct Resolve : Store {
  ElementTargetResolution resolve(std::int32_t pid, const char* args) { return store.resolve_element_target(pid, J(args)); }
  static std::string text(const ElementTargetResolution& r) { return std::get<ToolResult>(r).first_text()->text; }
  static Json refusal(const ElementTargetResolution& r) { return *std::get<ToolResult>(r).structured_json(); }
};

TEST_F(Resolve, NoTokenMeansNoElementTarget) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve(7, R"({})")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve(7, R"({"element_token": 5})")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve(7, R"([1])")));
}

TEST_F(Resolve, FullTokenWorksForAnySession) {
  auto key = read(7, 5, A, 3);
  std::string args = R"({"element_token":")" + element_token_text(key, 2) + R"(","_session_id":"B"})";
  auto r = store.resolve_element_target(7, J(args.c_str()));
  auto& e = std::get<ResolvedElement>(r);
  EXPECT_EQ(e.window_id, 5u);
  EXPECT_EQ(e.row, 2u);
  EXPECT_EQ(e.element.name, "row 2");

  std::string conflict = R"({"element_token":")" + element_token_text(key, 2) + R"(","window_id":6})";
  auto c = store.resolve_element_target(7, J(conflict.c_str()));
  EXPECT_EQ(text(c), "element_token conflicts with window_id");
  EXPECT_EQ(refusal(c)["refusal"]["code"], "conflicting_element_target");
}

TEST_F(Resolve, StaleTokenListsTheCallersReads) {
  auto empty = resolve(7, R"({"element_token":"s0000002a:11","_session_id":"A"})");
  EXPECT_EQ(text(empty),
            "element_token is stale; call get_window_state again to refresh; pid 7 has no current snapshot in this "
            "session. Snapshots belong to the session that read them, and an unnamed one-shot CLI call's session ends "
            "with that call, so pass the same \"session\" label to get_window_state and to this call.");
  EXPECT_EQ(refusal(empty)["refusal"]["code"], "stale_element_token");
  EXPECT_EQ(refusal(empty)["current_snapshots"], Json::array());

  auto k1 = read(7, 5, A);
  auto k2 = read(7, 6, A);
  auto stale = resolve(7, R"({"element_token":"s0000002a:11","_session_id":"A"})");
  EXPECT_EQ(text(stale), "element_token is stale; call get_window_state again to refresh; current snapshots for pid 7: " +
                             snapshot_id_text(k1) + " (window 5), " + snapshot_id_text(k2) + " (window 6)");
  Json expected = Json::array();
  expected.push_back({{"snapshot_id", snapshot_id_text(k1)}, {"window_id", 5}});
  expected.push_back({{"snapshot_id", snapshot_id_text(k2)}, {"window_id", 6}});
  EXPECT_EQ(refusal(stale)["current_snapshots"], expected);
}

TEST_F(Resolve, MalformedTokenShowsAnExample) {
  auto none = resolve(7, R"({"element_token":"-7"})");
  EXPECT_EQ(text(none),
            "element_token \"-7\" has invalid format: use <snapshot_id>:<row>, e.g. \"s0000002a:11\" for row [11] of "
            "the read whose snapshot_id is s0000002a.");
  EXPECT_EQ(refusal(none)["refusal"]["code"], "invalid_element_token");
  read(7, 1, A);
  auto newest = read(7, 2, A);
  auto mine = resolve(7, R"({"element_token":" abc ","_session_id":"A"})");
  EXPECT_EQ(text(mine), "element_token \" abc \" has invalid format: use <snapshot_id>:<row>, e.g. \"" +
                            element_token_text(newest, 11) + "\" for row [11] of the read whose snapshot_id is " +
                            snapshot_id_text(newest) + ".");
}

TEST_F(Resolve, BareRows) {
  auto key = read(7, 5, A, 20);
  for (const char* form : {R"({"element_token":" 7 ","_session_id":"A"})", R"({"element_token":"+7","_session_id":"A"})",
                           R"({"element_token":"7","window_id":5,"_session_id":"A"})"}) {
    auto r = resolve(7, form);
    ASSERT_TRUE(std::holds_alternative<ResolvedElement>(r)) << form;
    EXPECT_EQ(std::get<ResolvedElement>(r).row, 7u);
  }
  // A second tree read of the window makes the bare row stale.
  auto newer = read(7, 5, A, 20);
  auto stale = resolve(7, R"({"element_token":"7","window_id":5,"_session_id":"A"})");
  EXPECT_EQ(text(stale),
            "element_token \"7\" is a bare row number, and it no longer names the read it was printed in: window 5 has "
            "been read again since, and rows belong to the read that printed them. Acting on it would mean acting on "
            "whatever element now sits at row [7], which may not be the element you selected. Pass the full token "
            "from the read you mean (\"" +
                element_token_text(newer, 7) +
                "\" is row [7] of the current snapshot), or re-read and use a row the new tree prints.");
  Json s = refusal(stale);
  EXPECT_EQ(s["refusal"]["code"], "invalid_element_token");
  EXPECT_EQ(s["code"], "invalid_element_token");
  EXPECT_EQ(s["reason"], "stale_bare_row");
  EXPECT_EQ(s["pid"], 7);
  EXPECT_EQ(s["window_id"], 5);
  EXPECT_EQ(s["current_snapshot"], snapshot_id_text(newer));
  (void)key;
}

TEST_F(Resolve, BareRowOutcomes) {
  auto b = read(8, 5, B, 20);
  auto unattributed = resolve(8, R"({"element_token":"3","_session_id":"A"})");
  EXPECT_EQ(text(unattributed),
            "element_token \"3\" is a bare row number, and this session has not read window 5: a row number names a "
            "row of a read you made, and there is none behind it. Pass the full token from the read you mean (\"" +
                element_token_text(b, 3) +
                "\" is row [3] of the current snapshot), or call get_window_state and use a row it prints.");
  EXPECT_EQ(refusal(unattributed)["reason"], "unattributed_bare_row");
  EXPECT_EQ(refusal(unattributed)["current_snapshot"], snapshot_id_text(b));

  auto w1 = read(9, 1, A);
  auto w2 = read(9, 2, A);
  auto ambiguous = resolve(9, R"({"element_token":"4","_session_id":"A"})");
  EXPECT_EQ(text(ambiguous), "element_token \"4\" is a row number, not a token. Pass the full token, <snapshot_id>:4: \"" +
                                 element_token_text(w1, 4) + "\" (window 1), \"" + element_token_text(w2, 4) +
                                 "\" (window 2); or add window_id.");
  Json s = refusal(ambiguous);
  EXPECT_EQ(s["reason"], "ambiguous_window");
  EXPECT_TRUE(s["window_id"].is_null());
  EXPECT_FALSE(s.contains("current_snapshot"));

  auto none = resolve(10, R"({"element_token":"4"})");
  EXPECT_EQ(text(none), "element_token \"4\" is a row number, and pid 10 has no current snapshot. Call "
                        "get_window_state, then pass \"<snapshot_id>:4\".");
  EXPECT_EQ(refusal(none)["reason"], "no_current_snapshot");
}

TEST_F(Resolve, RowOutOfRange) {
  auto key = read(7, 5, A, 40);
  std::string id = snapshot_id_text(key);
  std::string args = R"({"element_token":")" + element_token_text(key, 40) + R"("})";
  auto r = store.resolve_element_target(7, J(args.c_str()));
  EXPECT_EQ(text(r), "element_token " + id + ":40 is out of range: snapshot " + id +
                         " has rows [0] to [39] only (40 element(s)). Row numbers belong to one read: a read with a "
                         "smaller max_elements, max_depth or another query can stop before row [40]. Use a row "
                         "printed in " +
                         id + ", or re-read with a larger max_elements (or a query that matches the target) and use "
                         "that read's rows.");
  auto empty = read(7, 6, A, 0);
  std::string args2 = R"({"element_token":")" + element_token_text(empty, 0) + R"("})";
  EXPECT_NE(text(store.resolve_element_target(7, J(args2.c_str()))).find("has no rows (0 element(s))"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv::core
