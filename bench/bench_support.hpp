// What the benchmarks share: a reporter that keeps each finished benchmark's
// time and counters, so main can print a road's ratio against its floor
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::bench {

class TimesReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A run that failed has no time worth a ratio.
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const auto& [name, counter] : r.counters) counters_[name][r.benchmark_name()] = counter.value;
    }
  }

  // The adjusted real time (in the benchmark's own unit) of the benchmark
  // named exactly `name`.
  std::optional<double> time(const std::string& name) const { return exact(times_, name); }
  // The time of the first benchmark whose name starts with `prefix` (for
  // names that carry arguments or a /real_time suffix).
  std::optional<double> time_of(const std::string& prefix) const { return prefixed(times_, prefix); }
  // The value of `counter` of the first benchmark whose name starts with `prefix`.
  std::optional<double> counter_of(const std::string& counter, const std::string& prefix) const {
    auto it = counters_.find(counter);
    return it == counters_.end() ? std::nullopt : prefixed(it->second, prefix);
  }
  // Both times, when both ran and the floor is above zero.
  std::optional<std::pair<double, double>> road_and_floor(const std::string& road, const std::string& floor) const {
    auto a = time(road), b = time(floor);
    if (!a || !b || *b <= 0) return std::nullopt;
    return std::pair{*a, *b};
  }

 private:
  using Table = std::map<std::string, double>;
  static std::optional<double> exact(const Table& t, const std::string& name) {
    auto it = t.find(name);
    return it == t.end() ? std::nullopt : std::optional<double>(it->second);
  }
  static std::optional<double> prefixed(const Table& t, const std::string& prefix) {
    for (const auto& [k, v] : t)
      if (k.rfind(prefix, 0) == 0) return v;
    return std::nullopt;
  }
  Table times_;
  std::map<std::string, Table> counters_;
};

}  // namespace kiv::bench
