#include "keyboard/key_schema.hpp"

#include <nlohmann/json.hpp>

namespace kiv::platform::keyboard {

Json session_arg_schema() {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] =
      "For multi-call work, prefer a short public session label and repeat it on every call that accepts it.";
  return p;
}

}  // namespace kiv::platform::keyboard
