// Session keys, identity arguments and cursor keys of a call.
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::J;

AuthorizationContext context() {
  AuthorizationContext c;
  for (std::size_t i = 0; i < 16; ++i) c.runtime_id[i] = static_cast<std::uint8_t>(i);
  return c;
}
const std::string kPrefix = "__kiv_runtime_000102030405060708090a0b0c0d0e0f:";

TEST(SessionKeys, LabelsQualifiedWithTheRuntimePrefix) {
  auto ctx = context();
  CallIdentity none;
  auto work = resolve_call_session_keys(none, "click", J(R"({"session":"work"})"), ctx);
  EXPECT_EQ(work.runtime_prefix, kPrefix);
  EXPECT_EQ(work.session_id, kPrefix + "work");
  EXPECT_EQ(work.transport_session_id, std::nullopt);
  EXPECT_EQ(work.public_session_label, "work");

  auto dflt = resolve_call_session_keys(none, "click", J(R"({"session":"default"})"), ctx);
  EXPECT_EQ(dflt.session_id, "default");
  EXPECT_EQ(dflt.public_session_label, std::nullopt);

  std::string other = "__kiv_runtime_ffffffffffffffffffffffffffffffff:work";
  auto foreign = resolve_call_session_keys(none, "click", Json{{"session", other}}, ctx);
  EXPECT_EQ(foreign.session_id, kPrefix + other);
  EXPECT_EQ(foreign.public_session_label, std::nullopt);

  auto implicit = resolve_call_session_keys(none, "list_windows", J("{}"), ctx);
  EXPECT_EQ(implicit.session_id, kPrefix + "implicit-direct");
  EXPECT_EQ(implicit.transport_session_id, kPrefix + "implicit-direct");

  auto guide = resolve_call_session_keys(none, "get_guide", J("{}"), ctx);
  EXPECT_EQ(guide.session_id, std::nullopt);
  EXPECT_EQ(guide.transport_session_id, std::nullopt);

  auto numeric = resolve_call_session_keys(none, "get_guide", J(R"({"session":7})"), ctx);
  EXPECT_EQ(numeric.session_id, std::nullopt);
  EXPECT_EQ(numeric.public_session_label, std::nullopt);

  CallIdentity owned;
  owned.owner_label = "conn";
  auto with_owner = resolve_call_session_keys(owned, "click", J("{}"), ctx);
  EXPECT_EQ(with_owner.session_id, kPrefix + "conn");
  EXPECT_EQ(with_owner.transport_session_id, kPrefix + "conn");
}

TEST(IdentityArguments, WrittenRemovedAndQualified) {
  auto ctx = context();
  CallIdentity identity;
  identity.native_window_pixels = true;
  Json args = J(R"({"_session_id":"x","_transport_session_id":"y","session":7,"cursor_id":"c"})");
  auto keys = resolve_call_session_keys(identity, "get_guide", args, ctx);
  write_identity_arguments(args, keys, ctx, identity);
  // Each removal moves the object's last key into the freed place.
  EXPECT_EQ(to_text(args), R"({"_native_window_pixels":true,"cursor_id":")" + kPrefix + R"(c","session":7})");

  ctx.reports_idle_ttl = true;
  ctx.idle_ttl = IdleTtl{1, 500000000};
  Json a2 = J(R"({"session":"work"})");
  auto k2 = resolve_call_session_keys({}, "click", a2, ctx);
  write_identity_arguments(a2, k2, ctx, {});
  EXPECT_EQ(to_text(a2), R"({"session":")" + kPrefix + R"(work","_session_id":")" + kPrefix +
                             R"(work","_public_session_label":"work","_session_idle_ttl_ms":1500})");
  ctx.idle_ttl = IdleTtl{9223372036854775808ULL, 0};
  Json a3 = J("{}");
  write_identity_arguments(a3, k2, ctx, {});
  EXPECT_EQ(a3["_session_idle_ttl_ms"].get<std::uint64_t>(), 18446744073709551615ULL);
}

TEST(CursorKeys, MarkingAndLookup) {
  EXPECT_EQ(cursor_session_key(J(R"({"session":"","cursor_id":"c1"})")), "c1");
  EXPECT_EQ(cursor_session_key(J("{}")), "default");
  EXPECT_EQ(cursor_session_key(J("[]")), "default");
  update_marked_cursor_sessions(true, J(R"({"_session_id":"m1"})"));
  EXPECT_TRUE(cursor_session_marked("m1"));
  update_marked_cursor_sessions(std::nullopt, J(R"({"session":"m1"})"));
  EXPECT_TRUE(cursor_session_marked("m1"));
  update_marked_cursor_sessions(false, J(R"({"session":"m1"})"));
  EXPECT_FALSE(cursor_session_marked("m1"));
  update_marked_cursor_sessions(true, J(R"({"session":"default"})"));
  EXPECT_FALSE(cursor_session_marked("default"));
  update_marked_cursor_sessions(true, J(R"({"cursor_id":"m2"})"));
  unmark_cursor_session("m2");
  EXPECT_FALSE(cursor_session_marked("m2"));
}

TEST(RuntimeNames, PrefixStrippedOnlyWhenWellFormed) {
  std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(strip_runtime_name_prefix("__kiv_runtime_" + hex32 + ":work"), "work");
  EXPECT_EQ(strip_runtime_name_prefix("__kiv_runtime_" + hex32 + ":"), "");
  for (std::string bad : {"__kiv_runtime_" + hex32.substr(1) + ":work", "__kiv_runtime_" + hex32.substr(0, 31) + "g:w",
                          "__kiv_runtime_" + hex32 + "work", std::string("__kiv_run")})
    EXPECT_EQ(strip_runtime_name_prefix(bad), bad);
  EXPECT_EQ(qualify_with_prefix("P:", ""), "");
  EXPECT_EQ(qualify_with_prefix("P:", "P:x"), "P:x");
}

TEST(SessionScopes, ToolSets) {
  EXPECT_FALSE(is_session_scoped_tool("get_guide"));
  EXPECT_TRUE(is_session_scoped_tool("list_sessions"));
  EXPECT_FALSE(tool_requires_session("list_sessions"));
  EXPECT_TRUE(tool_requires_session("click"));
}

}  // namespace
}  // namespace kiv::core
