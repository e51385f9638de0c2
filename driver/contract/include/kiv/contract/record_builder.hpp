// Describing a record's fields: include only from .cpp files that declare
// records (it pulls in the full JSON header).
//
//   const RecordDesc& HotkeyInput::describe() {
//     static const RecordDesc d = RecordBuilder<HotkeyInput>("HotkeyInput")
//         .deny_unknown()
//         .req<&HotkeyInput::keys>("keys", {.schema = hotkey_keys_schema})
//         .dflt<&HotkeyInput::session>("session", {.doc = kSessionDoc, .schema = string_schema, .omit_default = true})
//         .build();
//     return d;
//   }
//
// Value types: std::string, bool, double, float, the fixed-width integers,
// std::vector<T>, std::optional<T> (nullable), std::map<std::string, T>,
// AnyJson, other records, KIV_ENUM enumerations, and types with their own
// codec (static read_json / write_json / json_schema members).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

// Makes a schema admit null (the rule for fields that may hold no value).
void make_nullable(Json& schema);
// Sets "description", replacing one in place or appending it.
void set_description(Json& schema, const char* doc);

template <class T, class = void>
struct Codec;

template <class T>
concept ContractRecord = requires { { T::describe() } -> std::same_as<const RecordDesc&>; };

template <class T>
concept CustomCodec = requires(const Json& j, T& t, const T& ct, Json& out, SchemaGen& g) {
  { T::read_json(j, t) } -> std::same_as<ReadError>;
  T::write_json(ct, out);
  { T::json_schema(g) } -> std::same_as<Json>;
};

template <>
struct Codec<std::string> {
  static ReadError read(const Json& j, std::string& out) {
    if (!j.is_string()) return invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
    return std::nullopt;
  }
  static void write(const std::string& v, Json& out) { out = v; }
  static Json schema(SchemaGen&) { return Json{{"type", "string"}}; }
};

template <>
struct Codec<bool> {
  static ReadError read(const Json& j, bool& out) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    out = j.get<bool>();
    return std::nullopt;
  }
  static void write(bool v, Json& out) { out = v; }
  static Json schema(SchemaGen&) { return Json{{"type", "boolean"}}; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr const char* kName = sizeof(F) == 4 ? "f32" : "f64";
  static ReadError read(const Json& j, F& out) {
    if (!j.is_number()) return invalid_type(j, kName);
    out = static_cast<F>(j.get<double>());
    return std::nullopt;
  }
  static void write(F v, Json& out) { out = static_cast<double>(v); }
  static Json schema(SchemaGen&) { return Json{{"type", "number"}, {"format", sizeof(F) == 4 ? "float" : "double"}}; }
};

template <class I>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr const char* kName = integer_name<I>();
  static ReadError read(const Json& j, I& out) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(j, kName);
      out = static_cast<I>(v);
      return std::nullopt;
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) return invalid_value(j, kName);
      } else {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return invalid_value(j, kName);
      }
      out = static_cast<I>(v);
      return std::nullopt;
    }
    return invalid_type(j, kName);
  }
  static void write(I v, Json& out) { out = v; }
  static Json schema(SchemaGen&) {
    Json s{{"type", "integer"}};
    if constexpr (std::is_unsigned_v<I>) {
      s["format"] = std::string("uint") + std::to_string(sizeof(I) * 8);
      s["minimum"] = 0;
      if constexpr (sizeof(I) < 4) s["maximum"] = std::numeric_limits<I>::max();
    } else {
      s["format"] = std::string("int") + std::to_string(sizeof(I) * 8);
      if constexpr (sizeof(I) < 4) {
        s["minimum"] = std::numeric_limits<I>::min();
        s["maximum"] = std::numeric_limits<I>::max();
      }
    }
    return s;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kNullable = true;
  static ReadError read(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T v{};
    if (auto err = Codec<T>::read(j, v)) return err;
    out = std::move(v);
    return std::nullopt;
  }
  static void write(const std::optional<T>& v, Json& out) {
    if (v) Codec<T>::write(*v, out);
    else out = nullptr;
  }
  static Json schema(SchemaGen& g) {
    Json s = Codec<T>::schema(g);
    make_nullable(s);
    return s;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadError read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      if (auto err = Codec<T>::read(e, v)) return err;
      out.push_back(std::move(v));
    }
    return std::nullopt;
  }
  static void write(const std::vector<T>& v, Json& out) {
    out = Json::array();
    for (const auto& e : v) Codec<T>::write(e, out.emplace_back());
  }
  static Json schema(SchemaGen& g) { return Json{{"type", "array"}, {"items", Codec<T>::schema(g)}}; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadError read(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return invalid_type(j, "a map");
    out.clear();
    for (const auto& [k, e] : j.items()) {
      T v{};
      if (auto err = Codec<T>::read(e, v)) return err;
      out.emplace(k, std::move(v));
    }
    return std::nullopt;
  }
  static void write(const std::map<std::string, T>& v, Json& out) {
    out = Json::object();
    for (const auto& [k, e] : v) Codec<T>::write(e, out[k]);
  }
  static Json schema(SchemaGen& g) {
    return Json{{"type", "object"}, {"additionalProperties", Codec<T>::schema(g)}};
  }
};

template <>
struct Codec<AnyJson> {
  static ReadError read(const Json& j, AnyJson& out) {
    out = AnyJson(j);
    return std::nullopt;
  }
  static void write(const AnyJson& v, Json& out) { out = v.get(); }
  static Json schema(SchemaGen&) { return Json(true); }
};

template <ContractRecord T>
struct Codec<T> {
  static ReadError read(const Json& j, T& out) { return T::describe().read(j, &out); }
  static void write(const T& v, Json& out) { T::describe().write(&v, out); }
  static Json schema(SchemaGen& g) { return T::describe().field_schema(g); }
};

Json enum_field_schema(const EnumDesc& desc, SchemaGen& g);

template <ContractEnum E>
struct Codec<E> {
  static ReadError read(const Json& j, E& out) {
    std::size_t i = 0;
    if (auto err = read_enum_word(enum_desc<E>(), j, i)) return err;
    out = static_cast<E>(i);
    return std::nullopt;
  }
  static void write(E v, Json& out) { out = std::string(word(v)); }
  static Json schema(SchemaGen& g) { return enum_field_schema(enum_desc<E>(), g); }
};

template <CustomCodec T>
struct Codec<T> {
  static ReadError read(const Json& j, T& out) { return T::read_json(j, out); }
  static void write(const T& v, Json& out) { T::write_json(v, out); }
  static Json schema(SchemaGen& g) { return T::json_schema(g); }
};

template <class T>
constexpr bool is_nullable_v = false;
template <class T>
constexpr bool is_nullable_v<std::optional<T>> = true;

struct FieldOpts {
  const char* doc = nullptr;
  SchemaFn schema = nullptr;
  bool omit_default = false;
};

template <class Member>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using record = C;
  using value = V;
};

template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) {
    d_.name = std::move(name);
    d_.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  }

  RecordBuilder& doc(const char* text) {
    d_.doc = text;
    return *this;
  }
  RecordBuilder& deny_unknown() {
    d_.deny_unknown = true;
    return *this;
  }
  RecordBuilder& object_only() {
    d_.object_only = true;
    return *this;
  }

  template <auto M>
  RecordBuilder& req(std::string key, FieldOpts o = {}) { return field<M>(std::move(key), Presence::required, o); }
  template <auto M>
  RecordBuilder& opt(std::string key, FieldOpts o = {}) {
    static_assert(is_nullable_v<typename member_traits<decltype(M)>::value>, "an optional field holds a std::optional");
    return field<M>(std::move(key), Presence::optional, o);
  }
  template <auto M>
  RecordBuilder& dflt(std::string key, FieldOpts o = {}) { return field<M>(std::move(key), Presence::defaulted, o); }

  template <auto M>
  RecordBuilder& field(std::string key, Presence presence, FieldOpts o = {}) {
    using V = typename member_traits<decltype(M)>::value;
    static_assert(std::is_same_v<typename member_traits<decltype(M)>::record, T>, "field of another record");
    FieldDesc f;
    f.key = std::move(key);
    f.presence = presence;
    f.doc = o.doc;
    f.helper = o.schema;
    f.omit_default = o.omit_default;
    f.nullable = is_nullable_v<V>;
    f.read = [](const Json& j, void* r) -> ReadError { return Codec<V>::read(j, static_cast<T*>(r)->*M); };
    f.write = [](const void* r, Json& out) { Codec<V>::write(static_cast<const T*>(r)->*M, out); };
    f.is_default = [](const void* r) -> bool {
      static const T def{};
      if constexpr (requires(const V& a, const V& b) { a == b; }) {
        return static_cast<const T*>(r)->*M == def.*M;
      } else {
        Json a, b;
        Codec<V>::write(static_cast<const T*>(r)->*M, a);
        Codec<V>::write(def.*M, b);
        return a == b;
      }
    };
    f.type_schema = [](SchemaGen& g) { return Codec<V>::schema(g); };
    f.default_value = [](Json& out) {
      static const T def{};
      Codec<V>::write(def.*M, out);
    };
    d_.fields.push_back(std::move(f));
    return *this;
  }

  // A check that runs on the complete record after reading.
  template <class F>
  RecordBuilder& check(F fn) {
    d_.checks.push_back([fn](const void* r) -> ReadError { return fn(*static_cast<const T*>(r)); });
    return *this;
  }

  RecordDesc build() { return std::move(d_); }

 private:
  RecordDesc d_;
};

}  // namespace kiv::contract
