// Shared stand-ins of the gate tests: a consent service that records what it
// is asked, and a capability manifest that admits everything.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/consent.hpp"

namespace kiv::core::gate_testing {

class ConsentRecorder final : public ConsentService {
 public:
  struct Asked {
    std::string capability;
    Json resource;
    std::string prompt;
    std::uint64_t idle = 0, lifetime = 0;
    std::uint8_t risk = 0;
  };
  Task<ConsentResult> request_protected_consent(const ConsentDescriptor& d, const ConsentCaller&) override {
    asked.push_back({d.capability, d.resource.get(), d.prompt, d.idle_timeout_s, d.absolute_lifetime_s, d.risk});
    if (answer) co_return *answer;
    co_return ConsentApproved{};
  }
  void revoke_protected_grants(const ConsentCaller&, std::string_view capability, const Json& resource) override {
    revoked.emplace_back(std::string(capability), resource);
  }
  std::vector<Asked> asked;
  std::vector<std::pair<std::string, Json>> revoked;
  std::optional<AuthorizationOutcome> answer;
};

class AnyManifest final : public CapabilityManifest {
 public:
  std::optional<std::string> check_validity(PermissionMode, std::uint64_t) const override { return std::nullopt; }
  ManifestToolDecision tool_decision(std::string_view) const override { return ManifestToolDecision::allowed; }
  std::optional<std::string> bounded_resource_of_call(std::string_view, const Json&) const override {
    return std::nullopt;
  }
  std::optional<std::string> protected_resource_descriptor(std::string_view, const Json&) const override {
    return std::nullopt;
  }
  const std::vector<std::string>& files_deny() const override { return deny; }
  // Paths the manifest denies.
  std::vector<std::string> deny;
};

}  // namespace kiv::core::gate_testing
