// A stand-in of KWin's window management global (org_kde_plasma_window_management)
// on a Wayland socket of its own, served from a thread: it announces its
// windows by uuid, answers a window object with the window's pid and state,
// and (when told to) makes a window active on a set_state request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::test {

struct KwinWmWindow {
  std::string uuid;
  std::optional<std::uint32_t> pid;
  bool active = false;
};

struct KwinWmConfig {
  std::vector<KwinWmWindow> windows;
  bool global = true;            // offer the window management global
  bool obey_activation = true;   // set_state changes the state and reports it
};

class KwinWindowManagementStandIn {
 public:
  KwinWindowManagementStandIn(const std::string& socket_path, KwinWmConfig config);
  ~KwinWindowManagementStandIn();
  KwinWindowManagementStandIn(const KwinWindowManagementStandIn&) = delete;
  KwinWindowManagementStandIn& operator=(const KwinWindowManagementStandIn&) = delete;

  // "set_state <uuid> <flags> <state>" per request, in order.
  std::vector<std::string> log() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::test
