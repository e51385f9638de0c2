// The JSON value type of the driver and the few helpers every module shares.
//
// Headers include only the forward declarations; the full nlohmann header is
// included by .cpp files that build or walk values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kiv {

using Json = nlohmann::ordered_json;

// Writes a value as JSON text. Never throws: invalid UTF-8 in strings (window
// titles can hold it) is replaced by U+FFFD. indent < 0 gives compact text.
std::string to_text(const Json& value, int indent = -1);

// Parses JSON text; nullopt on any syntax error or a number out of range.
std::optional<Json> parse_json(std::string_view text);

// Strict equality: 1 and 1.0 differ, object members compare by key whatever
// their order.
bool json_equal(const Json& a, const Json& b);

// Removes `key` from an object by moving the object's last member into the
// freed place, the removal rule of every published value. Returns whether
// the key was there.
bool swap_remove(Json& object, std::string_view key);

// A JSON value held by a record field. Records are plain values, so this
// copies deeply; it exists because headers see Json only as an incomplete type.
class AnyJson {
 public:
  AnyJson();
  AnyJson(const Json& value);
  AnyJson(const AnyJson& other);
  AnyJson(AnyJson&&) noexcept;
  AnyJson& operator=(const AnyJson& other);
  AnyJson& operator=(AnyJson&&) noexcept;
  ~AnyJson();

  const Json& get() const { return *value_; }
  Json& get() { return *value_; }
  bool operator==(const AnyJson& other) const;

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace kiv
