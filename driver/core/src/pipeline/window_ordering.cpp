#include "kiv/core/pipeline/window_ordering.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

namespace kiv::core {

namespace {
bool on_screen(const Json& e) {
  if (!e.is_object()) return true;
  auto it = e.find("is_on_screen");
  return it == e.end() || !it->is_boolean() || it->get<bool>();
}
std::int64_t z_index(const Json& e) {
  if (e.is_object()) {
    auto it = e.find("z_index");
    if (it != e.end() && it->is_number_integer() &&
        (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
      return it->get<std::int64_t>();
  }
  return std::numeric_limits<std::int64_t>::min();
}
}  // namespace

bool window_entry_before(const Json& a, std::size_t pa, const Json& b, std::size_t pb) {
  bool sa = on_screen(a), sb = on_screen(b);
  if (sa != sb) return sa;
  auto za = z_index(a), zb = z_index(b);
  if (za != zb) return za > zb;
  return pa < pb;
}

void order_window_entries(std::vector<Json>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return window_entry_before(entries[x], x, entries[y], y);
  });
  std::vector<Json> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace kiv::core
