#include <gtest/gtest.h>

#include "authz_test_support.hpp"
#include "kiv/core/authz/authorization_registry.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/session_authorization.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using authz_testing::ManualClock;
using authz_testing::TempDir;

std::shared_ptr<const LoadedCapabilityManifest> manifest(const Clock& clock, const std::string& lifetimes) {
  TempDir dir;
  auto m = load_capability_manifest(dir.write("m.yaml", "version: 3\n" + lifetimes + "allow: {tools: [click]}\n"), clock);
  EXPECT_TRUE(m) << m.error();
  return m ? *m : nullptr;
}

TEST(AuthorizationLease, IdleExpiryAndRevocation) {
  auto clock = std::make_shared<ManualClock>();
  AuthorizationLease lease(clock, std::nullopt, std::chrono::nanoseconds(30s));
  clock->advance(29900ms);
  EXPECT_EQ(lease.touch_session_authorization(), std::nullopt);
  clock->advance(29900ms);
  EXPECT_EQ(lease.session_authorization_deadline(), LeaseState::active);
  clock->advance(100ms);
  EXPECT_EQ(lease.session_authorization_deadline(), LeaseState::idle_expired);
  EXPECT_EQ(lease.touch_session_authorization(), LeaseState::idle_expired);
  lease.revoke_session_authorization();
  EXPECT_EQ(lease.session_authorization_deadline(), LeaseState::revoked);
}

TEST(AuthorizationLease, WallClockExpiryAndDeadline) {
  auto clock = std::make_shared<ManualClock>();
  AuthorizationLease wall(clock, unix_millis(*clock) + 1000, std::nullopt);
  clock->advance(1000ms);
  EXPECT_EQ(wall.session_authorization_deadline(), LeaseState::active);
  clock->advance(1ms);
  EXPECT_EQ(wall.session_authorization_deadline(), LeaseState::expired);
  AuthorizationLease monotonic(clock, std::nullopt, std::nullopt, clock->steady_now() + 5s);
  clock->advance(5s);
  EXPECT_EQ(monotonic.touch_session_authorization(), LeaseState::expired);
}

TEST(SessionAuthorization, CeilingModeAndManifestRules) {
  auto clock = std::make_shared<ManualClock>();
  RuntimeAuthorization runtime;
  runtime.clock = clock;
  runtime.ceiling.permitted = {PermissionMode::standard};
  EXPECT_EQ(new_runtime_session_authorization(runtime, PermissionMode::bounded, nullptr).error(),
            "compatibility permission mode is outside the runtime ceiling");
  runtime.ceiling.permitted = {PermissionMode::unrestricted, PermissionMode::bounded, PermissionMode::standard};
  EXPECT_EQ(new_runtime_session_authorization(runtime, PermissionMode::unrestricted, nullptr).error(),
            "compatibility permission mode is outside the runtime ceiling");
  EXPECT_EQ(new_runtime_session_authorization(runtime, PermissionMode::bounded, nullptr).error(),
            "bounded compatibility mode requires a capability manifest");
  EXPECT_EQ(new_runtime_session_authorization(runtime, PermissionMode::bounded, manifest(*clock, "idle_timeout: 5m\n"))
                .error(),
            "bounded mode requires capability manifest expires_after and idle_timeout");
  auto expiring = manifest(*clock, "expires_after: 1m\n");
  clock->advance(61s);
  EXPECT_EQ(new_runtime_session_authorization(runtime, PermissionMode::standard, expiring).error(),
            "capability manifest expired");

  auto plain = new_runtime_session_authorization(runtime, PermissionMode::standard, manifest(*clock, ""));
  ASSERT_TRUE(plain) << plain.error();
  clock->advance(100h);
  EXPECT_EQ((*plain)->lease->session_authorization_deadline(), LeaseState::active);
}

TEST(SessionAuthorization, EnvironmentManifestSessionsShareOneLease) {
  auto clock = std::make_shared<ManualClock>();
  auto env = manifest(*clock, "expires_after: 1h\nidle_timeout: 10m\n");
  RuntimeAuthorization runtime;
  runtime.clock = clock;
  runtime.ceiling.permitted = {PermissionMode::bounded};
  runtime.environment_lease = std::make_shared<EnvironmentLease>(clock, env);
  auto a = new_runtime_session_authorization(runtime, PermissionMode::bounded, env);
  auto b = new_runtime_session_authorization(runtime, PermissionMode::bounded,
                                             std::make_shared<const LoadedCapabilityManifest>(*env));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->lease, (*b)->lease);
  clock->advance(9min);
  EXPECT_EQ((*a)->lease->touch_session_authorization(), std::nullopt);
  clock->advance(9min);
  EXPECT_EQ((*b)->lease->session_authorization_deadline(), LeaseState::active);
  auto other = new_runtime_session_authorization(runtime, PermissionMode::bounded,
                                                 manifest(*clock, "expires_after: 2h\nidle_timeout: 10m\n"));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->lease, (*a)->lease);
}

TEST(SessionAuthorization, NamespaceKeyAndRevokeAll) {
  RuntimeId zero{};
  EXPECT_EQ(runtime_namespace_key(zero, "tab"), "__kiv_runtime_00000000000000000000000000000000:tab");
  auto clock = std::make_shared<ManualClock>();
  SessionAuthorizationTable table;
  auto auth = std::make_shared<SessionAuthorization>();
  auth->lease = std::make_shared<AuthorizationLease>(clock, std::nullopt, std::nullopt);
  table.insert({1}, auth);
  table.revoke_all_session_authorizations();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(auth->lease->session_authorization_deadline(), LeaseState::revoked);
}

class AuthzRegistry : public ::testing::Test {
 protected:
  AuthzRegistry() {
    AuthorizationCeiling c;
    c.max_session_ttl = std::chrono::nanoseconds(86400s);
    c.max_idle_ttl = std::chrono::nanoseconds(7200s);
    c.allowed_modes = {PermissionMode::standard, PermissionMode::bounded, PermissionMode::unrestricted};
    c.delegation_enabled = true;
    registry_ = std::make_unique<SessionAuthorizationRegistry>(c, clock_);
  }
  BindRequest request(std::string pub, std::string transport) {
    BindRequest r;
    r.public_session = std::move(pub);
    r.transport_session = std::move(transport);
    r.session_ttl = 3600s;
    r.idle_ttl = 600s;
    return r;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<SessionAuthorizationRegistry> registry_;
};

TEST_F(AuthzRegistry, BindChecksInOrder) {
  using R = RegistryRefusal;
  auto [lease, conn] = registry_->new_trusted_host_lease();
  SessionAuthorizationRegistry other(registry_->ceiling(), clock_);
  auto [foreign_lease, foreign_conn] = other.new_trusted_host_lease();
  EXPECT_EQ(registry_->bind_session_authorization(foreign_lease, conn, request("p", "t")), R::other_generation);
  auto [lease2, conn2] = registry_->new_trusted_host_lease();
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn2, request("p", "t")), R::connection_not_owned);
  auto bad = request("p", "t");
  bad.session_ttl = 3600s;
  bad.idle_ttl = 7200s;
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, bad), R::ttl_outside_ceiling);
  bad.idle_ttl = 0s;
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, bad), R::ttl_outside_ceiling);
  auto bounded = request("p", "t");
  bounded.mode = PermissionMode::bounded;
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, bounded), R::bounded_needs_manifest);
  bounded.manifest = manifest(*clock_, "expires_after: 1h\n");
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, bounded), R::manifest_invalid_for_mode);
  auto unrestricted = request("p", "t");
  unrestricted.mode = PermissionMode::unrestricted;
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, unrestricted), R::unrestricted_not_acknowledged);

  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, request("p", "t")), std::nullopt);
  EXPECT_EQ(registry_->bind_session_authorization(lease, conn, request("q", "u")), R::connection_already_bound);
  EXPECT_EQ(registry_->bind_session_authorization(lease2, conn2, request("q", "t")), R::session_already_bound);
  clock_->advance(601s);  // the first state goes idle
  EXPECT_EQ(registry_->bind_session_authorization(lease2, conn2, request("q", "t")), std::nullopt);

  SessionAuthorizationRegistry disabled(AuthorizationCeiling{}, clock_);
  auto [l3, c3] = disabled.new_trusted_host_lease();
  EXPECT_EQ(disabled.bind_session_authorization(l3, c3, request("p", "t")), R::delegation_disabled);
  EXPECT_EQ(registry_refusal_text(R::context_expired), "the authorization context expired");
}

TEST_F(AuthzRegistry, ResolveAndRemove) {
  using R = RegistryRefusal;
  auto [lease, conn] = registry_->new_trusted_host_lease();
  auto req = request("p", "t");
  req.manifest = manifest(*clock_, "expires_after: 2h\nidle_timeout: 5m\n");
  ASSERT_EQ(registry_->bind_session_authorization(lease, conn, req), std::nullopt);
  auto state = registry_->resolve_session_authorization(conn, "p", "t");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->clock->idle_timeout(), std::chrono::nanoseconds(300s));
  EXPECT_EQ((*state)->absolute_expiry_ms, unix_millis(*clock_) + 3600 * 1000);
  EXPECT_EQ(registry_->resolve_session_authorization(conn, "p", "other").error(), R::session_mismatch);
  for (int i = 0; i < 12; ++i) {
    clock_->advance(299s);
    ASSERT_EQ((*state)->clock->touch_session_authorization(), std::nullopt);
  }
  clock_->advance(1h);
  EXPECT_EQ(registry_->resolve_session_authorization(conn, "p", "t").error(), R::context_expired);
  EXPECT_EQ(registry_->resolve_session_authorization(conn, "p", "t").error(), R::no_live_context);

  auto [lease2, conn2] = registry_->new_trusted_host_lease();
  ASSERT_EQ(registry_->bind_session_authorization(lease2, conn2, request("p2", "t2")), std::nullopt);
  auto held = registry_->resolve_session_authorization(conn2, "p2", "t2");
  ASSERT_TRUE(held);
  SessionAuthorizationRegistry other(registry_->ceiling(), clock_);
  ActionConnection foreign = conn2;
  foreign.daemon_generation = other.daemon_generation();
  registry_->remove_session_grant_entry(foreign);
  EXPECT_EQ(registry_->size(), 1u);
  registry_->remove_session_grant_entry(conn2);
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_EQ((*held)->clock->session_authorization_deadline(), LeaseState::revoked);
}

}  // namespace
}  // namespace kiv::core
