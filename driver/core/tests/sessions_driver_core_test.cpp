#include "kiv/core/sessions/driver_core_assembly.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "kiv/core/sessions/snapshot_lookups.hpp"
#include "kiv/core/sessions/tree_changes.hpp"
#include "sessions_test_support.hpp"

namespace kiv::core {
namespace {

class StubTool : public DriverTool {
 public:
  explicit StubTool(std::string name) { descriptor_.name = std::move(name); }
  const ToolDescriptor& definition() const override { return descriptor_; }
  Task<ToolResult> call(const Json&, const CallContext&) override { co_return text_result("stub"); }

 private:
  ToolDescriptor descriptor_;
};

struct NullClipboard : ClipboardService {
  Expected<std::vector<std::string>, std::string> list_types() override { return std::vector<std::string>{}; }
  Expected<std::optional<std::string>, std::string> read_text() override { return std::optional<std::string>{}; }
  std::optional<std::string> write_text(const std::string&) override { return std::nullopt; }
  std::optional<std::string> write_image(const std::string&) override { return std::nullopt; }
  std::optional<std::string> write_file_url(const std::string&) override { return std::nullopt; }
};

struct NullCropper : ZoomCropper {
  Expected<ZoomCrop, std::string> crop(std::uint64_t, double, double, double, double) override {
    return unexpected(std::string("no window"));
  }
};

// A platform that builds every tool it is asked for.
struct FullPlatform : DriverPlatform {
  bool script_enabled = true;
  std::vector<std::string> released_prefixes;
  std::vector<std::string> released_sessions;
  std::shared_ptr<DriverTool> make_tool(std::string_view name, const std::shared_ptr<PlatformToolContext>&) override {
    return std::make_shared<StubTool>(std::string(name));
  }
  std::shared_ptr<ClipboardService> clipboard_service() override { return std::make_shared<NullClipboard>(); }
  std::shared_ptr<ZoomCropper> zoom_cropper() override { return std::make_shared<NullCropper>(); }
  std::optional<SessionStateFn> cursor_state_source(const std::shared_ptr<PlatformToolContext>&) override {
    return SessionStateFn([](const std::string&) { return true; });
  }
  std::optional<SessionStartFn> cursor_start_observer() override { return SessionStartFn([](const std::string&) {}); }
  std::optional<std::string> release_session_input(const std::string& label, PlatformToolContext&) override {
    released_sessions.push_back(label);
    return std::nullopt;
  }
  void release_namespace(const std::string& prefix, PlatformToolContext&) override {
    released_prefixes.push_back(prefix);
  }
  std::optional<std::string> run_script_switches() override {
    return script_enabled ? std::nullopt : std::optional<std::string>("KIV_DRIVER_DISABLE_RUN_SCRIPT");
  }
};

struct Assembly : ::testing::Test {
  std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>();
  std::shared_ptr<FullPlatform> platform = std::make_shared<FullPlatform>();
  DriverCoreOptions options() {
    DriverCoreOptions o;
    o.platform = platform;
    o.sessions = sessions;
    return o;
  }
};

TEST_F(Assembly, RegistersEveryToolInTableOrder) {
  const auto& order = driver_tool_registration_order();
  ASSERT_EQ(order.size(), 63u);
  EXPECT_EQ(std::set<std::string_view>(order.begin(), order.end()).size(), 63u);
  auto core = build_driver_core(options());
  EXPECT_EQ(core->tool_names(), std::vector<std::string>(order.begin(), order.end()));
  for (auto name : order) EXPECT_NE(core->core->tools.find(name), nullptr) << name;
  // The core's own tools are the real ones.
  EXPECT_EQ(core->core->tools.find("end_session")->definition().name, "end_session");
  EXPECT_FALSE(core->core->tools.find("end_session")->definition().description.empty());
  EXPECT_EQ(core->core->tools.find("zoom")->definition().description.substr(0, 30),
            "Capture a cropped JPEG of a wi");

  platform->script_enabled = false;
  auto without = build_driver_core(options());
  std::vector<std::string> expected(order.begin(), order.end() - 1);
  EXPECT_EQ(without->tool_names(), expected);
  EXPECT_EQ(without->core->tools.find("run_script"), nullptr);
}

TEST_F(Assembly, WithoutPlatformToolsOnlyTheSessionToolsRemain) {
  DriverCoreOptions o;
  o.sessions = sessions;
  auto core = build_driver_core(o);
  EXPECT_EQ(core->tool_names(),
            (std::vector<std::string>{"start_session", "get_session", "list_sessions", "end_session", "get_guide"}));
  EXPECT_FALSE(core->core->tools.find("get_guide")->definition().description.empty());
}

TEST_F(Assembly, IdentityStoresAndRegistrations) {
  auto a = build_driver_core(options());
  auto b = build_driver_core(options());
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a->runtime->id, uuid)) << a->runtime->id;
  EXPECT_NE(a->runtime->id, b->runtime->id);
  EXPECT_EQ(a->runtime->generation->load(), 1u);
  EXPECT_NE(a->core->captures->instance_number(), b->core->captures->instance_number());
  EXPECT_EQ(a->end_observer_ids.size(), 3u);  // session_state, linux_input, browser_state
  EXPECT_EQ(a->cursor_source_ids.size(), 1u);
  EXPECT_EQ(a->start_observer_ids.size(), 1u);
  for (auto id : a->end_observer_ids)
    EXPECT_EQ(std::count(b->end_observer_ids.begin(), b->end_observer_ids.end(), id), 0);
  EXPECT_EQ(a->context->snapshots->registry_key(), "legacy");
  EXPECT_TRUE(a->release_hooks.empty());

  // Releasing a removes its registrations only: b's hooks still run.
  a.reset();
  sessions->close_driver_session("ended-after-release", false, true, std::nullopt, {});
  {
    std::lock_guard lock(sessions->mutex());
    EXPECT_FALSE(sessions->slots.at("ended-after-release").cleanup.hooks);
  }
  EXPECT_TRUE(sessions->session_cursor_visible("x"));
  b.reset();
  EXPECT_FALSE(sessions->session_cursor_visible("x"));
}

TEST_F(Assembly, EndedSessionLosesItsSnapshots) {
  auto core = build_driver_core(options());
  auto& store = *core->context->snapshots;
  store.store_snapshot(5, 1, nullptr, std::string("gone"), {}, true);
  store.store_snapshot(5, 2, nullptr, std::string("kept"), {}, true);
  sessions->close_driver_session("gone", false, true, std::nullopt, {});
  EXPECT_TRUE(store.find_window_snapshot_items(5, std::string("gone")).empty());
  EXPECT_EQ(store.find_window_snapshot_items(5, std::string("kept")).size(), 1u);
  EXPECT_EQ(platform->released_sessions, std::vector<std::string>{"gone"});
}

// The two snapshot lookups kept in the tool context read the runtime's
// store and keep it alive after the assembly is gone.
TEST_F(Assembly, SnapshotLookupsReadTheRuntimeStore) {
  auto assembled = build_driver_core(options());
  auto store = assembled->context->snapshots;
  auto lookups = std::static_pointer_cast<SnapshotLookups>(assembled->context->state.at("snapshot_lookups"));
  auto owner_of = lookups->element_token_owner;
  auto window_of = lookups->snapshot_window;
  ASSERT_TRUE(owner_of && window_of);
  EXPECT_EQ(assembled->core->revisions, process_revision_store());
  auto rows = std::make_shared<ElementTable>();
  (*rows)[1] = CachedElement{};
  auto first = store->store_snapshot(77, 5, rows, std::nullopt, {}, true);
  auto second = store->store_snapshot(77, 5, rows, std::nullopt, {}, true);
  ASSERT_TRUE(first && second);
  assembled.reset();
  store.reset();

  auto owner = owner_of(Json{{"element_token", element_token_text(first->key, 1)}});
  ASSERT_TRUE(owner);  // replaced, found through the retired keys
  EXPECT_EQ(owner->pid, 77);
  EXPECT_FALSE(owner->live);
  EXPECT_FALSE(owner_of(Json{{"element_token", "s7fffff00:1"}}));
  const std::string id = snapshot_id_text(second->key);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper[0] = 's';
  struct Case {
    std::int64_t pid;
    std::string id;
    std::optional<std::uint64_t> window;
  };
  const std::vector<Case> cases = {
      {77, id, 5},
      {77, upper, 5},
      {77, id.substr(0, 8), std::nullopt},
      {2147483648LL, id, std::nullopt},
      {78, id, std::nullopt},
      {77, snapshot_id_text(first->key), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(window_of(c.pid, c.id), c.window) << c.pid << " " << c.id;
}

// The teardown of an ended session leaves nothing of it behind: no consent
// grant, no keep-consent standing, no session-scoped record and no call of
// its generation; what other sessions own stays.
TEST_F(Assembly, AnEndedSessionLeavesNothingBehind) {
  auto assembled = build_driver_core(options());
  DriverCore& core = *assembled->core;
  auto claim = [&](const std::string& label) {
    EnsureSessionRequest r;
    r.label = label;
    r.session_id = label;
    r.transport_session_id = "owner:mcp-1";
    ASSERT_TRUE(std::holds_alternative<SessionAdmitted>(sessions->ensure_session(r)));
    std::lock_guard lock(sessions->mutex());
    sessions->slots.at(label).in_flight = 0;
  };
  for (const char* label : {"gone", "other", "kept"}) {
    claim(label);
    core.launched->record_consent_approval(label, ProcessFingerprint{40, 1, "/usr/bin/x"});
    core.session_records->put_first(std::string(label) + "-a", {label, Json(1)});
    core.session_records->push_item({label, Json(2)});
    core.session_records->put_second(std::string(label) + "-b", {label, Json(3)});
    core.session_records->put_entry(label[0], {label, {Json(4), Json(5)}});
  }
  core.session_records->push_item({std::nullopt, Json("unowned")});
  ASSERT_TRUE(core.captures->enter_session_call("gone"));
  const std::size_t before = core.session_records->size();

  sessions->close_driver_session("gone", false, true, std::nullopt, {});
  EXPECT_EQ(sessions->session_label_state("gone"), SessionLabelState::ended);
  EXPECT_FALSE(core.launched->has_consent_approval("gone", 40));
  EXPECT_EQ(core.session_records->count_owned_by("gone"), 0u);
  EXPECT_EQ(core.session_records->size(), before - 5);
  EXPECT_EQ(core.captures->enter_session_call("gone")->generation, 2u) << "its calls are cancelled";
  EXPECT_TRUE(core.launched->has_consent_approval("other", 40));
  EXPECT_EQ(core.session_records->count_owned_by("other"), 5u);

  // A session whose entry keeps its consents keeps them once; the standing
  // itself does not outlive the teardown.
  {
    std::lock_guard lock(sessions->mutex());
    sessions->slots.at("kept").keep_consent = true;
  }
  sessions->close_driver_session("kept", false, true, std::nullopt, {});
  EXPECT_TRUE(core.launched->has_consent_approval("kept", 40));
  EXPECT_EQ(core.session_records->count_owned_by("kept"), 0u);
  {
    std::lock_guard lock(sessions->mutex());
    EXPECT_FALSE(sessions->slots.at("kept").keep_consent);
  }
}

TEST_F(Assembly, CoreBuiltDuringACall) {
  auto scope = std::make_shared<CallScope>();
  scope->connection = "0123456789abcdef0123456789abcdef";
  CallContext call;
  call.scope = scope;
  auto o = options();
  o.call = &call;
  auto core = build_driver_core(o);
  EXPECT_EQ(core->context->snapshots->registry_key(), scope->connection);
  EXPECT_EQ(find_snapshot_store(scope->connection), core->context->snapshots);
  ASSERT_EQ(core->release_hooks.size(), 1u);
  core.reset();
  EXPECT_EQ(platform->released_prefixes,
            std::vector<std::string>{"__kiv_runtime_0123456789abcdef0123456789abcdef:"});
  EXPECT_FALSE(find_snapshot_store("0123456789abcdef0123456789abcdef"));
}

TEST(CaptureSettingsFromConfig, ValuesAndFallbacks) {
  auto path = std::filesystem::temp_directory_path() / ("kiv-config-" + std::to_string(::getpid()) + ".json");
  struct Case {
    const char* file;  // null: no file
    const char* mode;
    std::uint32_t dimension;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, "ax", 1568},
           {"not json", "ax", 1568},
           {R"({"capture_mode":"","max_image_dimension":0})", "", 0},
           {R"({"capture_mode":5,"max_image_dimension":4294967295})", "ax", 4294967295u},
           {R"({"capture_mode":"vision","max_image_dimension":4294967296})", "vision", 1568},
           {R"({"max_image_dimension":-1})", "ax", 1568},
           {R"({"max_image_dimension":800.5})", "ax", 1568},
           {R"({"max_image_dimension":"800"})", "ax", 1568},
           {R"({"max_image_dimension":null})", "ax", 1568},
       }) {
    std::filesystem::remove(path);
    if (c.file) std::ofstream(path) << c.file;
    CaptureSettings settings;
    load_capture_settings(settings, path);
    EXPECT_EQ(settings.capture_mode, c.mode) << (c.file ? c.file : "no file");
    EXPECT_EQ(settings.max_image_dimension, c.dimension) << (c.file ? c.file : "no file");
  }
  std::filesystem::remove(path);
  CaptureSettings none;
  load_capture_settings(none, std::nullopt);
  EXPECT_EQ(none.capture_mode, "ax");
  DriverCoreOptions o;
  o.sessions = std::make_shared<SessionRegistry>();
  o.config_path = path;
  auto core = build_driver_core(o);
  EXPECT_EQ(published_window_state_defaults(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace kiv::core
