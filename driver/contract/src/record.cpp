#include "kiv/contract/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"

namespace kiv::contract {
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // Shortest scientific form: d.ddddde[+-]xx -> expand without exponent.
  bool neg = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  auto e = sci.find('e');
  std::string mant = sci.substr(pos, e - pos);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "0.0" && std::signbit(v)) neg = true;
  return neg ? "-" + out : out;
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string expected_list(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  return "unknown field `" + std::string(key) + "`, expected " + expected_list(expected);
}
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& expected) {
  return "unknown variant `" + std::string(word) + "`, expected " + expected_list(expected);
}

ReadError read_enum_word(const EnumDesc& desc, const Json& value, std::size_t& index) {
  const std::string* w = nullptr;
  if (value.is_string()) {
    w = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    w = &value.begin().key();
  } else {
    return invalid_type(value, "string or map");
  }
  for (std::size_t i = 0; i < desc.words.size(); ++i) {
    if (desc.words[i] == *w) {
      if (value.is_object() && !value.begin().value().is_null())
        return invalid_type(value.begin().value(), "unit");
      index = i;
      return std::nullopt;
    }
  }
  return unknown_variant(*w, desc.words);
}

std::vector<std::string_view> RecordDesc::keys() const {
  std::vector<std::string_view> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.emplace_back(f.key);
  return out;
}

std::string RecordDesc::positional_text() const {
  return "struct " + name + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
}

ReadError RecordDesc::read(const Json& value, void* record) const {
  if (value.is_object()) {
    // Records hold a few dozen fields at most: a linear scan beats a map.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, v] : value.items()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        if (deny_unknown) return unknown_field(key, keys());
        continue;
      }
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      if (auto err = fields[i].read(v, record)) return err;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      // A missing nullable field that may be absent reads as no value: the
      // struct's default already holds it.
      if (fields[i].presence == Presence::required) return missing_field(fields[i].key);
    }
  } else if (value.is_array() && !object_only) {
    const std::size_t len = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < len) {
        if (auto err = fields[i].read(value[i], record)) return err;
      } else if (fields[i].presence != Presence::defaulted) {
        // The reported length is the missing field's position: fields before
        // it that took their defaults count as read.
        return "invalid length " + std::to_string(i) + ", expected " + positional_text();
      }
    }
    if (len > fields.size()) return "invalid length " + std::to_string(len) + ", expected fewer elements in array";
  } else {
    return invalid_type(value, "struct " + name);
  }
  for (const auto& check : checks)
    if (auto err = check(record)) return err;
  return std::nullopt;
}

void RecordDesc::write(const void* record, Json& out) const {
  out = Json::object();
  for (const auto& f : fields) {
    if (f.omit_default && f.is_default(record)) continue;
    f.write(record, out[f.key]);
  }
}

Json write_record(const RecordDesc& desc, const void* record) {
  Json out;
  desc.write(record, out);
  return out;
}

}  // namespace kiv::contract
