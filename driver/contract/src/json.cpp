#include "kiv/contract/json.hpp"

#include <nlohmann/json.hpp>

namespace kiv {

std::string to_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool json_equal(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    // nlohmann tells signed from unsigned integers; the values still agree
    // when both are whole numbers.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    return false;
  }
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !json_equal(v, *it)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto last = std::prev(object.end());
  if (it != last) {
    // Rebuild in place: the last member takes the removed member's slot.
    Json rebuilt = Json::object();
    for (auto cur = object.begin(); cur != object.end(); ++cur) {
      if (cur == last) continue;
      if (cur == it) rebuilt[last.key()] = std::move(last.value());
      else rebuilt[cur.key()] = std::move(cur.value());
    }
    object = std::move(rebuilt);
  } else {
    object.erase(it);
  }
  return true;
}

AnyJson::AnyJson() : value_(std::make_unique<Json>()) {}
AnyJson::AnyJson(const Json& value) : value_(std::make_unique<Json>(value)) {}
AnyJson::AnyJson(const AnyJson& other) : value_(std::make_unique<Json>(*other.value_)) {}
AnyJson::AnyJson(AnyJson&& other) noexcept : value_(std::make_unique<Json>()) { value_.swap(other.value_); }
AnyJson& AnyJson::operator=(const AnyJson& other) {
  if (this != &other) value_ = std::make_unique<Json>(*other.value_);
  return *this;
}
AnyJson& AnyJson::operator=(AnyJson&& other) noexcept {
  value_.swap(other.value_);
  return *this;
}
AnyJson::~AnyJson() = default;
bool AnyJson::operator==(const AnyJson& other) const {
  return json_equal(*value_, *other.value_);
}

}  // namespace kiv
