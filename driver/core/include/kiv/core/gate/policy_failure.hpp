// The failure of reading, compiling or loading a permission policy: one
// outermost message and the causes it wraps, outermost first. Whoever keeps
// the failure as text keeps the outermost message only; the causes are there
// for diagnostics and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kiv::core {

struct PolicyFailure {
  std::string message;
  // What the message wraps, the next cause first.
  std::vector<std::string> causes;

  PolicyFailure() = default;
  explicit PolicyFailure(std::string text) : message(std::move(text)) {}

  // This failure, wrapped under a new outermost message.
  PolicyFailure wrapped(std::string outer) const& {
    PolicyFailure w(std::move(outer));
    w.causes.reserve(causes.size() + 1);
    w.causes.push_back(message);
    w.causes.insert(w.causes.end(), causes.begin(), causes.end());
    return w;
  }

  // The whole chain, "outer: cause: cause".
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }

  bool operator==(const PolicyFailure&) const = default;
};

}  // namespace kiv::core
