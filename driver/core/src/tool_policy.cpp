#include "kiv/core/tool_policy.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace kiv::core {

namespace {
std::mutex& loader_mutex() {
  static std::mutex mu;
  return mu;
}
ToolPolicyLoader& loader_slot() {
  static ToolPolicyLoader loader;
  return loader;
}

class EnvToolPolicies final : public ToolPolicies {
 public:
  const PolicySlot& managed() override {
    std::call_once(managed_once_, [&] { managed_ = load_env_tool_policy("KIV_DRIVER_MANAGED_POLICY_FILE"); });
    return managed_;
  }
  const PolicySlot& user() override {
    std::call_once(user_once_, [&] { user_ = load_env_tool_policy("KIV_DRIVER_POLICY_FILE"); });
    return user_;
  }

 private:
  std::once_flag managed_once_, user_once_;
  PolicySlot managed_, user_;
};
}  // namespace

void set_tool_policy_loader(ToolPolicyLoader loader) {
  std::lock_guard lock(loader_mutex());
  loader_slot() = std::move(loader);
}

PolicySlot load_env_tool_policy(const char* variable) {
  PolicySlot slot;
  const char* path = std::getenv(variable);
  if (path == nullptr) return slot;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    slot.state = PolicySlot::State::load_error;
    slot.error = "configured permission policy path does not exist: " + std::string(path);
    return slot;
  }
  ToolPolicyLoader loader;
  {
    std::lock_guard lock(loader_mutex());
    loader = loader_slot();
  }
  if (!loader) {
    // Without a policy reader a configured policy cannot be honoured; refuse
    // rather than run unchecked.
    slot.state = PolicySlot::State::load_error;
    slot.error = "no policy reader is available for " + std::string(path);
    return slot;
  }
  auto loaded = loader(path);
  if (!loaded) {
    slot.state = PolicySlot::State::load_error;
    slot.error = loaded.error();
    return slot;
  }
  slot.state = PolicySlot::State::loaded;
  slot.policy = std::make_shared<const ToolPolicy>(std::move(*loaded));
  return slot;
}

std::shared_ptr<ToolPolicies> process_tool_policies() {
  static const auto policies = std::make_shared<EnvToolPolicies>();
  return policies;
}

}  // namespace kiv::core
