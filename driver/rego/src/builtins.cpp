#include "builtins.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <locale.h>

#include <re2/re2.h>

#include "utf8.hpp"

namespace kiv::rego {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr int kMaxFormatWidth = 10000;
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

[[noreturn]] void type_error(int operand, const char* expected, const Value& got) {
  throw BuiltinError{"eval_type_error", "operand " + std::to_string(operand) + " must be " + expected + " but got " +
                                            kind_name(got.kind())};
}

[[noreturn]] void builtin_error(std::string message) { throw BuiltinError{"eval_builtin_error", std::move(message)}; }

const Number& number_arg(const Value* args, int k) {
  if (!args[k].is(Kind::number)) type_error(k + 1, "number", args[k]);
  return args[k].as_number();
}

const std::string& string_arg(const Value* args, int k) {
  if (!args[k].is(Kind::string)) type_error(k + 1, "string", args[k]);
  return args[k].as_string();
}

void check_size(const BuiltinContext& ctx, std::size_t n) {
  if (n > ctx.max_string_bytes) throw LimitError{"string result exceeds the evaluation's size limit"};
}

// A floating-point result; integral results become integers, as the
// reference engine prints them.
Value real_result(double d) {
  if (!std::isfinite(d)) builtin_error("arithmetic result out of range");
  if (std::trunc(d) == d && std::fabs(d) < kTwo63) return Value::integer(static_cast<Int>(d));
  return Value::number(Number::of_double(d));
}

Value set_op(const Value* args, const char* which) {
  if (!args[0].is(Kind::set)) type_error(1, "set", args[0]);
  if (!args[1].is(Kind::set)) type_error(2, "set", args[1]);
  const auto& a = args[0].items();
  const auto& b = args[1].items();
  std::vector<Value> out;
  std::string_view w(which);
  if (w == "or") {
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), ValueLess{});
  } else if (w == "and") {
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), ValueLess{});
  } else {
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), ValueLess{});
  }
  return Value::set_sorted(std::move(out));
}

std::optional<Value> plus(BuiltinContext&, const Value* args) {
  const Number& a = number_arg(args, 0);
  const Number& b = number_arg(args, 1);
  Int r;
  if (a.is_int && b.is_int && !__builtin_add_overflow(a.i, b.i, &r)) return Value::integer(r);
  return real_result(a.as_double() + b.as_double());
}

std::optional<Value> minus(BuiltinContext&, const Value* args) {
  if (args[0].is(Kind::set)) {
    if (!args[1].is(Kind::set)) type_error(2, "set", args[1]);
    return set_op(args, "minus");
  }
  if (!args[0].is(Kind::number)) type_error(1, "one of {number, set}", args[0]);
  const Number& a = args[0].as_number();
  const Number& b = number_arg(args, 1);
  Int r;
  if (a.is_int && b.is_int && !__builtin_sub_overflow(a.i, b.i, &r)) return Value::integer(r);
  return real_result(a.as_double() - b.as_double());
}

std::optional<Value> mul(BuiltinContext&, const Value* args) {
  const Number& a = number_arg(args, 0);
  const Number& b = number_arg(args, 1);
  Int r;
  if (a.is_int && b.is_int && !__builtin_mul_overflow(a.i, b.i, &r)) return Value::integer(r);
  return real_result(a.as_double() * b.as_double());
}

std::optional<Value> div(BuiltinContext&, const Value* args) {
  const Number& a = number_arg(args, 0);
  const Number& b = number_arg(args, 1);
  if (b.as_double() == 0) builtin_error("divide by zero");
  if (a.is_int && b.is_int && b.i != -1 && a.i % b.i == 0) return Value::integer(a.i / b.i);
  return real_result(a.as_double() / b.as_double());
}

std::optional<Value> rem(BuiltinContext&, const Value* args) {
  const Number& a = number_arg(args, 0);
  const Number& b = number_arg(args, 1);
  auto x = a.as_integer();
  auto y = b.as_integer();
  if (!x || !y) builtin_error("modulo on floating-point number");
  if (*y == 0) builtin_error("modulo by zero");
  if (*y == -1) return Value::integer(0);
  return Value::integer(*x % *y);
}

std::optional<Value> op_or(BuiltinContext&, const Value* args) { return set_op(args, "or"); }
std::optional<Value> op_and(BuiltinContext&, const Value* args) { return set_op(args, "and"); }

std::optional<Value> equal(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) == 0); }
std::optional<Value> neq(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) != 0); }
std::optional<Value> lt(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) < 0); }
std::optional<Value> lte(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) <= 0); }
std::optional<Value> gt(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) > 0); }
std::optional<Value> gte(BuiltinContext&, const Value* a) { return Value::boolean(compare(a[0], a[1]) >= 0); }

std::optional<Value> member2(BuiltinContext&, const Value* a) {
  const Value& x = a[0];
  const Value& c = a[1];
  switch (c.kind()) {
    case Kind::array:
      return Value::boolean(std::any_of(c.items().begin(), c.items().end(), [&](const Value& v) { return v == x; }));
    case Kind::set: return Value::boolean(c.set_contains(x));
    case Kind::object:
      return Value::boolean(
          std::any_of(c.entries().begin(), c.entries().end(), [&](const auto& e) { return e.second == x; }));
    default: return Value::boolean(false);
  }
}

std::optional<Value> member3(BuiltinContext&, const Value* a) {
  const Value& k = a[0];
  const Value& v = a[1];
  const Value& c = a[2];
  switch (c.kind()) {
    case Kind::array: {
      if (!k.is(Kind::number)) return Value::boolean(false);
      auto idx = k.as_number().as_integer();
      if (!idx || *idx < 0 || *idx >= static_cast<Int>(c.items().size())) return Value::boolean(false);
      return Value::boolean(c.items()[static_cast<std::size_t>(*idx)] == v);
    }
    case Kind::set: return Value::boolean(c.set_contains(k) && k == v);
    case Kind::object: {
      const Value* found = c.find(k);
      return Value::boolean(found && *found == v);
    }
    default: return Value::boolean(false);
  }
}

std::optional<Value> count(BuiltinContext&, const Value* a) {
  switch (a[0].kind()) {
    case Kind::string: return Value::integer(static_cast<Int>(rune_count(a[0].as_string())));
    case Kind::array:
    case Kind::set:
    case Kind::object: return Value::integer(static_cast<Int>(a[0].size()));
    default: type_error(1, "one of {array, object, set, string}", a[0]);
  }
}

const std::vector<Value>& collection_arg(const Value* a) {
  if (!a[0].is(Kind::array) && !a[0].is(Kind::set)) type_error(1, "one of {array, set}", a[0]);
  return a[0].items();
}

std::optional<Value> sum(BuiltinContext& ctx, const Value* a) {
  Value total = Value::integer(0);
  for (const auto& x : collection_arg(a)) {
    if (!x.is(Kind::number)) type_error(1, "one of {array, set} of numbers", a[0]);
    Value pair[2] = {total, x};
    total = *plus(ctx, pair);
  }
  return total;
}

std::optional<Value> max(BuiltinContext&, const Value* a) {
  const auto& xs = collection_arg(a);
  if (xs.empty()) return std::nullopt;
  return *std::max_element(xs.begin(), xs.end(), ValueLess{});
}

std::optional<Value> min(BuiltinContext&, const Value* a) {
  const auto& xs = collection_arg(a);
  if (xs.empty()) return std::nullopt;
  return *std::min_element(xs.begin(), xs.end(), ValueLess{});
}

std::optional<Value> startswith(BuiltinContext&, const Value* a) {
  const auto& s = string_arg(a, 0);
  const auto& p = string_arg(a, 1);
  return Value::boolean(s.size() >= p.size() && s.compare(0, p.size(), p) == 0);
}

std::optional<Value> endswith(BuiltinContext&, const Value* a) {
  const auto& s = string_arg(a, 0);
  const auto& p = string_arg(a, 1);
  return Value::boolean(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
}

std::optional<Value> contains(BuiltinContext&, const Value* a) {
  const auto& s = string_arg(a, 0);
  const auto& p = string_arg(a, 1);
  return Value::boolean(s.find(p) != std::string::npos);
}

// One code point of UTF-8 text; a stray byte is returned as itself with
// `valid` false.
std::uint32_t decode_utf8(std::string_view s, std::size_t& pos, bool& valid) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(pos);
  valid = true;
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + static_cast<std::size_t>(len) > s.size()) {
    valid = false;
    return s[pos++];
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    if ((b(pos + static_cast<std::size_t>(k)) & 0xC0) != 0x80) {
      valid = false;
      return s[pos++];
    }
    cp = (cp << 6) | (b(pos + static_cast<std::size_t>(k)) & 0x3F);
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

// Case mapping uses the C library's Unicode tables (C.UTF-8), so it does
// not depend on the process's locale; ASCII only if that locale is missing.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string map_case(const std::string& s, bool upper) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicode_locale();
  std::size_t pos = 0;
  while (pos < s.size()) {
    bool valid;
    std::uint32_t cp = decode_utf8(s, pos, valid);
    if (!valid) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (loc) {
      cp = static_cast<std::uint32_t>(upper ? towupper_l(static_cast<wint_t>(cp), loc)
                                            : towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp < 0x80) {
      cp = static_cast<std::uint32_t>(upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
    }
    encode_utf8(out, cp);
  }
  return out;
}

std::optional<Value> lower(BuiltinContext&, const Value* a) { return Value::string(map_case(string_arg(a, 0), false)); }
std::optional<Value> upper(BuiltinContext&, const Value* a) { return Value::string(map_case(string_arg(a, 0), true)); }

std::optional<Value> concat(BuiltinContext& ctx, const Value* a) {
  const auto& delim = string_arg(a, 0);
  if (!a[1].is(Kind::array) && !a[1].is(Kind::set)) type_error(2, "one of {array, set}", a[1]);
  std::string out;
  bool first = true;
  for (const auto& x : a[1].items()) {
    if (!x.is(Kind::string)) type_error(2, "one of {array, set} of strings", a[1]);
    if (!first) out += delim;
    first = false;
    out += x.as_string();
    check_size(ctx, out.size());
  }
  return Value::string(std::move(out));
}

std::optional<Value> split(BuiltinContext&, const Value* a) {
  const auto& s = string_arg(a, 0);
  const auto& delim = string_arg(a, 1);
  std::vector<Value> parts;
  if (delim.empty()) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t start = pos;
      bool valid;
      decode_utf8(s, pos, valid);
      parts.push_back(Value::string(s.substr(start, pos - start)));
    }
    return Value::array(std::move(parts));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(delim, start);
    if (at == std::string::npos) {
      parts.push_back(Value::string(s.substr(start)));
      break;
    }
    parts.push_back(Value::string(s.substr(start, at - start)));
    start = at + delim.size();
  }
  return Value::array(std::move(parts));
}

bool unicode_space(std::uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::optional<Value> trim_space(BuiltinContext&, const Value* a) {
  const auto& s = string_arg(a, 0);
  std::size_t pos = 0, first = s.size(), last = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    bool valid;
    std::uint32_t cp = decode_utf8(s, pos, valid);
    if (!valid || !unicode_space(cp)) {
      if (first == s.size()) first = start;
      last = pos;
    }
  }
  if (first == s.size()) return Value::string("");
  return Value::string(s.substr(first, last - first));
}

std::optional<Value> object_get(BuiltinContext&, const Value* a) {
  if (!a[0].is(Kind::object)) type_error(1, "object", a[0]);
  if (!a[1].is(Kind::array)) {
    const Value* found = a[0].find(a[1]);
    return found ? *found : a[2];
  }
  // An array key is a path into nested objects.
  const Value* cur = &a[0];
  for (const auto& key : a[1].items()) {
    const Value* next = nullptr;
    if (cur->is(Kind::object)) {
      next = cur->find(key);
    } else if (cur->is(Kind::array) && key.is(Kind::number)) {
      auto idx = key.as_number().as_integer();
      if (idx && *idx >= 0 && *idx < static_cast<Int>(cur->items().size())) next = &cur->items()[static_cast<std::size_t>(*idx)];
    }
    if (!next) return a[2];
    cur = next;
  }
  return *cur;
}

std::optional<Value> regex_match(BuiltinContext& ctx, const Value* a) {
  const auto& pattern = string_arg(a, 0);
  const auto& value = string_arg(a, 1);
  const re2::RE2* re = ctx.precompiled;
  std::shared_ptr<const re2::RE2> holder;
  if (!re) {
    auto it = ctx.regex_cache.find(pattern);
    if (it != ctx.regex_cache.end()) {
      holder = it->second;
    } else {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto compiled = std::make_shared<const re2::RE2>(pattern, opts);
      if (!compiled->ok()) builtin_error("error parsing regexp: " + compiled->error());
      holder = compiled;
      if (ctx.regex_cache.size() < 256) ctx.regex_cache.emplace(pattern, holder);
    }
    re = holder.get();
  }
  return Value::boolean(re2::RE2::PartialMatch(value, *re));
}

template <Kind K>
std::optional<Value> is_kind(BuiltinContext&, const Value* a) {
  return Value::boolean(a[0].is(K));
}

std::optional<Value> type_name(BuiltinContext&, const Value* a) { return Value::string(kind_name(a[0].kind())); }

std::optional<Value> sprintf(BuiltinContext& ctx, const Value* a) {
  const auto& format = string_arg(a, 0);
  if (!a[1].is(Kind::array)) type_error(2, "array", a[1]);
  return Value::string(format_sprintf(format, a[1].items(), ctx.max_string_bytes));
}

const Builtin kBuiltins[] = {
    {"plus", 2, plus},
    {"minus", 2, minus},
    {"mul", 2, mul},
    {"div", 2, div},
    {"rem", 2, rem},
    {"or", 2, op_or},
    {"and", 2, op_and},
    {"equal", 2, equal},
    {"neq", 2, neq},
    {"lt", 2, lt},
    {"lte", 2, lte},
    {"gt", 2, gt},
    {"gte", 2, gte},
    {"internal.member_2", 2, member2},
    {"internal.member_3", 3, member3},
    {"count", 1, count},
    {"sum", 1, sum},
    {"max", 1, max},
    {"min", 1, min},
    {"startswith", 2, startswith},
    {"endswith", 2, endswith},
    {"contains", 2, contains},
    {"lower", 1, lower},
    {"upper", 1, upper},
    {"concat", 2, concat},
    {"split", 2, split},
    {"sprintf", 2, sprintf},
    {"trim_space", 1, trim_space},
    {"object.get", 3, object_get},
    {"regex.match", 2, regex_match},
    {"is_string", 1, is_kind<Kind::string>},
    {"is_number", 1, is_kind<Kind::number>},
    {"is_boolean", 1, is_kind<Kind::boolean>},
    {"is_array", 1, is_kind<Kind::array>},
    {"is_object", 1, is_kind<Kind::object>},
    {"is_set", 1, is_kind<Kind::set>},
    {"is_null", 1, is_kind<Kind::null>},
    {"type_name", 1, type_name},
};

// ---- sprintf ----

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0) return s;
  std::size_t runes = rune_count(s);
  if (runes >= static_cast<std::size_t>(spec.width)) return s;
  std::size_t fill = static_cast<std::size_t>(spec.width) - runes;
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && numeric) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

std::string bad_verb(const Spec& spec, const Value& v) {
  return std::string("%!") + spec.verb + "(" + kind_name(v.kind()) + "=" +
         (v.is(Kind::string) ? v.as_string() : to_rego_text(v)) + ")";
}

std::string plain(const Value& v) {
  if (v.is(Kind::string)) return v.as_string();
  return to_rego_text(v);
}

std::string sign_prefix(bool negative, const Spec& spec) {
  if (negative) return "-";
  if (spec.plus) return "+";
  if (spec.space) return " ";
  return "";
}

std::string format_integer(Int v, int base, bool upper_digits, const Spec& spec) {
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  const char* digits = upper_digits ? kHexUpper : kHexLower;
  std::string body;
  do {
    body.insert(body.begin(), digits[static_cast<int>(u % static_cast<unsigned>(base))]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  if (spec.prec >= 0 && body.size() < static_cast<std::size_t>(spec.prec)) {
    body.insert(0, static_cast<std::size_t>(spec.prec) - body.size(), '0');
  }
  if (spec.sharp && base == 16) body.insert(0, upper_digits ? "0X" : "0x");
  return sign_prefix(neg, spec) + body;
}

std::string format_float(double d, const Spec& spec) {
  if (spec.verb == 'g' && spec.prec < 0) {
    std::string s = format_number(Number::of_double(d));
    if (d >= 0 && (spec.plus || spec.space)) s.insert(0, spec.plus ? "+" : " ");
    return s;
  }
  std::string fmt = "%";
  if (spec.plus) fmt += '+';
  if (spec.space) fmt += ' ';
  if (spec.sharp) fmt += '#';
  fmt += '.';
  fmt += std::to_string(spec.prec < 0 ? 6 : spec.prec);
  fmt += spec.verb == 'F' ? 'f' : spec.verb;
  int n = std::snprintf(nullptr, 0, fmt.c_str(), d);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt.c_str(), d);
  return out;
}

std::string format_one(const Spec& spec, const Value& v) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string s = plain(v);
      if (spec.verb == 's' && spec.prec >= 0 && v.is(Kind::string)) {
        std::size_t pos = 0, runes = 0;
        while (pos < s.size() && runes < static_cast<std::size_t>(spec.prec)) {
          bool valid;
          decode_utf8(s, pos, valid);
          ++runes;
        }
        s.resize(pos);
      }
      return pad(std::move(s), spec, false);
    }
    case 'd':
    case 'b':
    case 'o':
    case 'c': {
      if (!v.is(Kind::number)) return bad_verb(spec, v);
      auto i = v.as_number().as_integer();
      if (!i) return std::string("%!") + spec.verb + "(float64=" + format_number(v.as_number()) + ")";
      if (spec.verb == 'c') {
        std::string s;
        if (*i >= 0 && *i <= 0x10FFFF) encode_utf8(s, static_cast<std::uint32_t>(*i));
        return pad(std::move(s), spec, false);
      }
      int base = spec.verb == 'd' ? 10 : spec.verb == 'b' ? 2 : 8;
      return pad(format_integer(*i, base, false, spec), spec, spec.prec < 0);
    }
    case 'x':
    case 'X': {
      bool up = spec.verb == 'X';
      if (v.is(Kind::string)) {
        const char* digits = up ? kHexUpper : kHexLower;
        const std::string& s = v.as_string();
        std::size_t n = spec.prec >= 0 ? std::min(s.size(), static_cast<std::size_t>(spec.prec)) : s.size();
        std::string out;
        for (std::size_t k = 0; k < n; ++k) {
          auto c = static_cast<unsigned>(static_cast<unsigned char>(s[k]));
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        }
        return pad(std::move(out), spec, false);
      }
      if (v.is(Kind::number)) {
        auto i = v.as_number().as_integer();
        if (i) return pad(format_integer(*i, 16, up, spec), spec, spec.prec < 0);
      }
      return bad_verb(spec, v);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (!v.is(Kind::number)) return bad_verb(spec, v);
      return pad(format_float(v.as_number().as_double(), spec), spec, true);
    case 'q': {
      if (!v.is(Kind::string)) return bad_verb(spec, v);
      std::string out;
      append_quoted(out, v.as_string());
      return pad(std::move(out), spec, false);
    }
    case 't':
      if (!v.is(Kind::boolean)) return bad_verb(spec, v);
      return pad(v.as_bool() ? "true" : "false", spec, false);
    default: return bad_verb(spec, v);
  }
}

}  // namespace

std::string format_sprintf(const std::string& format, const std::vector<Value>& args, std::size_t max_bytes) {
  std::string out;
  std::size_t argi = 0;
  std::size_t i = 0;
  auto number = [&](int& target) {
    int n = 0;
    bool any = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      any = true;
      n = n * 10 + (format[i] - '0');
      if (n > kMaxFormatWidth) builtin_error("sprintf: width or precision too large");
      ++i;
    }
    if (any) target = n;
    return any;
  };
  while (i < format.size()) {
    char c = format[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.prec = 0;
      number(spec.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += format_one(spec, args[argi++]);
    if (out.size() > max_bytes) throw LimitError{"string result exceeds the evaluation's size limit"};
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += std::string(kind_name(args[k].kind())) + "=" + plain(args[k]);
    }
    out += ")";
  }
  if (out.size() > max_bytes) throw LimitError{"string result exceeds the evaluation's size limit"};
  return out;
}

const Builtin* find_builtin(std::string_view name) {
  for (const auto& b : kBuiltins) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

std::shared_ptr<const re2::RE2> compile_regex(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace kiv::rego
