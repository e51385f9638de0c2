// Records the agent cursor updates of one cursor key, as text rows a test
// compares as a table: "kind args", numbers written exactly (%.17g).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "pointer/agent_cursor.hpp"

namespace kiv::platform::test {

inline std::string exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

inline std::string cursor_row(const pointer::CursorUpdate& u) {
  using namespace pointer;
  std::string out(cursor_update_kind(u));
  auto point = [](ScreenPoint p) { return " " + exact(p.first) + "," + exact(p.second); };
  if (auto* w = std::get_if<WindowUpdate>(&u)) out += " " + std::to_string(w->window);
  if (auto* p = std::get_if<PositionUpdate>(&u)) out += point(p->point) + (p->heading ? " @" + exact(*p->heading) : "");
  if (auto* b = std::get_if<ButtonHeldUpdate>(&u)) out += b->held ? " true" : " false";
  if (auto* t = std::get_if<TargetPointUpdate>(&u)) out += point(t->point);
  if (auto* g = std::get_if<GlideFrameUpdate>(&u)) out += point(g->point) + " @" + exact(g->heading);
  if (auto* v = std::get_if<VisibilityUpdate>(&u)) out += v->visible ? " true" : " false";
  return out;
}

// The rows of a position update, built the same way the code under test
// builds them.
inline std::string position_row(pointer::ScreenPoint p, std::optional<double> heading = std::nullopt) {
  return cursor_row(pointer::PositionUpdate{p, heading});
}

class CursorRecorder {
 public:
  explicit CursorRecorder(std::string key)
      : key_(std::move(key)), observation_(pointer::observe_agent_cursor([this](const std::string& k, const auto& u) {
          if (k != key_) return;
          std::lock_guard lock(mu_);
          rows_.push_back(cursor_row(u));
        })) {}
  std::vector<std::string> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    rows_.clear();
  }

 private:
  std::string key_;
  std::mutex mu_;
  std::vector<std::string> rows_;
  pointer::AgentCursorObservation observation_;
};

}  // namespace kiv::platform::test
