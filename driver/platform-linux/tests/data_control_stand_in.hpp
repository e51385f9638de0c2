// A stand-in compositor for the standard data-control clipboard protocol
// (no compositor that runs here offers it): a libwayland-server display with
// one seat and the ext data-control manager, served from a thread of this
// test process. It keeps one selection, announces it to every device,
// forwards paste requests to the selection's source and cancels a replaced
// source, as a compositor does.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kiv::platform::test {

struct DataControlStandInConfig {
  bool seat = true;
  bool ext_manager = true;
  // A wlroots data-control global too; binding it is only logged.
  bool wlr_manager = false;
  // Selections are accepted but never announced (a compositor that drops them).
  bool ignore_selections = false;
};

class DataControlStandIn {
 public:
  DataControlStandIn(const std::string& socket_path, DataControlStandInConfig config);
  ~DataControlStandIn();
  DataControlStandIn(const DataControlStandIn&) = delete;
  DataControlStandIn& operator=(const DataControlStandIn&) = delete;
  // "bind ext_data_control_manager_v1", "set_selection", "receive text/plain", "cancelled", ...
  std::vector<std::string> log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::test
