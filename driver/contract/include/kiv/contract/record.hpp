// Contract records: the typed argument and result objects of the driver's
// tools.
//
// A record is a plain struct whose fields are described once, in a .cpp file,
// with RecordBuilder (record_builder.hpp). Its reader, writer, JSON Schema,
// expected-key lists, positional form and output check all come from that one
// description. Headers declare the struct and KIV_RECORD(Name); nothing else.
//
//   struct HotkeyInput {
//     std::vector<std::string> keys;
//     std::optional<std::string> session;
//     KIV_RECORD(HotkeyInput);
//   };
//
// Reading follows the rules every tool argument obeys: keys walked in object
// order, unknown keys skipped or refused per record, the first missing
// required field reported after the last key, then the record's own checks.
// A record can also be given as an array of its field values in declaration
// order. Messages are fixed texts that callers match on.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::contract {

// How a field's key may appear when a record is read.
enum class Presence {
  required,   // the key must be present (null only where the type is nullable)
  optional,   // may be absent; absent or null read as no value; listed in "required"
  defaulted,  // may be absent and then keeps the struct's default; never listed
};

// Settings of one schema build. The published form inlines records and
// writes no "$schema"; the other form references named definitions under
// "$defs" and names the draft 2020-12 meta-schema.
struct SchemaSettings {
  bool inline_subschemas = true;
  bool meta_schema = false;
};

inline constexpr const char* kMetaSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// The state of one schema build: definitions collected so far and the types
// under construction. Owned by the one building call.
class SchemaGen {
 public:
  explicit SchemaGen(SchemaSettings settings = {});
  ~SchemaGen();
  SchemaGen(const SchemaGen&) = delete;
  SchemaGen& operator=(const SchemaGen&) = delete;

  const SchemaSettings& settings() const { return settings_; }
  Json& defs() { return *defs_; }
  bool has_defs() const;

  bool is_pending(std::string_view name) const { return pending_.count(std::string(name)) != 0; }
  void set_pending(const std::string& name, bool on);
  // A reference to a type under construction asks for its definition.
  void want_definition(const std::string& name) { wanted_.insert(name); }
  bool is_wanted(const std::string& name) const { return wanted_.count(name) != 0; }

 private:
  SchemaSettings settings_;
  std::unique_ptr<Json> defs_;
  std::set<std::string> pending_;
  std::set<std::string> wanted_;
};

// A hand-written field schema: replaces the schema of the field's type.
using SchemaFn = Json (*)(SchemaGen&);
using ReadError = std::optional<std::string>;

struct FieldDesc {
  std::string key;
  Presence presence = Presence::required;
  const char* doc = nullptr;
  SchemaFn helper = nullptr;
  // The writer leaves the key out while the field holds its default (for an
  // optional value: while it holds no value); such a field has no "default"
  // in its schema.
  bool omit_default = false;
  bool nullable = false;
  ReadError (*read)(const Json& value, void* record) = nullptr;
  void (*write)(const void* record, Json& out) = nullptr;
  bool (*is_default)(const void* record) = nullptr;
  Json (*type_schema)(SchemaGen&) = nullptr;
  void (*default_value)(Json& out) = nullptr;
};

struct RecordDesc {
  std::string name;
  const char* doc = nullptr;
  bool deny_unknown = false;
  bool object_only = false;
  std::vector<FieldDesc> fields;
  std::vector<std::function<ReadError(const void*)>> checks;
  // A fresh record holding the struct's defaults (for readers that know the
  // record only by its description, such as the fuzz harness).
  std::shared_ptr<void> (*make)() = nullptr;

  // Reads `value` into `record`, which must hold the struct's defaults.
  ReadError read(const Json& value, void* record) const;
  void write(const void* record, Json& out) const;
  // The record's object schema (without title, $schema or $defs).
  Json object_schema(SchemaGen& gen) const;
  // The schema of a field of this record type: inline or a reference.
  Json field_schema(SchemaGen& gen) const;
  // The root schema: object schema, title, optional $schema, $defs, numeric
  // formats dropped, keywords in the published order.
  Json root_schema(SchemaSettings settings) const;
  // "struct Name with N elements"
  std::string positional_text() const;
  std::vector<std::string_view> keys() const;
};

// Reads a record; the error is one of the reader's messages.
template <class T>
Expected<T, std::string> read(const Json& value) {
  T record{};
  if (auto err = T::describe().read(value, &record)) return unexpected(std::move(*err));
  return record;
}

// Output check of a tool's structured result: nothing, or one error text.
template <class T>
ReadError check_output(const Json& value) {
  T record{};
  return T::describe().read(value, &record);
}
using OutputCheck = ReadError (*)(const Json&);

Json write_record(const RecordDesc& desc, const void* record);

template <class T>
auto to_json(const T& record) {
  return write_record(T::describe(), &record);
}

template <class T>
auto schema_of(SchemaSettings settings = {}) {
  return T::describe().root_schema(settings);
}

// Message helpers shared by every reader, including hand-written ones.
// The found value as the messages describe it: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, sequence, map.
std::string describe_value(const Json& value);
// A text in double quotes with quotes, backslashes and control characters
// escaped, as the messages quote found strings.
std::string quote_text(std::string_view s);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string expected_list(const std::vector<std::string_view>& names);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& expected);
// A float as the messages write it: shortest round-trip digits, no exponent,
// ".0" on whole numbers; NaN, inf, -inf.
std::string format_float(double v);

}  // namespace kiv::contract

#define KIV_RECORD(Name)                                        \
  static const ::kiv::contract::RecordDesc& describe();         \
  friend bool operator==(const Name&, const Name&) = default

// Enumerations: an enum class whose enumerators are, in order, the words.
//   enum class ScrollBy { line, page };
//   KIV_ENUM(ScrollBy, "line", "page");   // in the enum's own namespace
// An enumeration can carry a description or its own schema with
// KIV_ENUM_DOC(Type, "doc", words...).
namespace kiv::contract {
struct EnumDesc {
  const char* name;
  std::vector<std::string_view> words;
  const char* doc = nullptr;
  SchemaFn schema = nullptr;  // replaces {"type": "string", "enum": [...]} when set
};
ReadError read_enum_word(const EnumDesc& desc, const Json& value, std::size_t& index);

template <class E>
concept ContractEnum = requires { { kiv_enum_desc(static_cast<E*>(nullptr)) } -> std::same_as<const EnumDesc&>; };

template <ContractEnum E>
const EnumDesc& enum_desc() {
  return kiv_enum_desc(static_cast<E*>(nullptr));
}
// The word of an enumerator.
template <ContractEnum E>
std::string_view word(E e) {
  return enum_desc<E>().words.at(static_cast<std::size_t>(e));
}
// The enumerator of a word, if any.
template <ContractEnum E>
std::optional<E> from_word(std::string_view w) {
  const auto& words = enum_desc<E>().words;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace kiv::contract

#define KIV_ENUM(Type, ...)                                                       \
  [[maybe_unused]] inline const ::kiv::contract::EnumDesc& kiv_enum_desc(Type*) { \
    static const ::kiv::contract::EnumDesc d{#Type, {__VA_ARGS__}};              \
    return d;                                                                   \
  }
#define KIV_ENUM_DOC(Type, Doc, ...)                                              \
  [[maybe_unused]] inline const ::kiv::contract::EnumDesc& kiv_enum_desc(Type*) { \
    static const ::kiv::contract::EnumDesc d{#Type, {__VA_ARGS__}, Doc};         \
    return d;                                                                   \
  }
