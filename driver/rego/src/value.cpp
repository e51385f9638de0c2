#include "value.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>

namespace kiv::rego {

namespace {

constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo127 = 1.7014118346046923e38;

std::uint64_t add_weight(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t cap = std::uint64_t{1} << 62;
  return a + b > cap ? cap : a + b;
}

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

std::optional<Int> Number::as_integer() const {
  if (is_int) return i;
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= kTwo127) return std::nullopt;
  return static_cast<Int>(d);
}

int compare(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (!a.is_int && !b.is_int) return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
  // One integer, one double: compare exactly, not through a rounded double.
  bool swapped = !a.is_int;
  const Number& in = swapped ? b : a;
  double d = swapped ? a.d : b.d;
  int r;
  if (std::isnan(d)) {
    r = 0;
  } else if (d >= kTwo127) {
    r = -1;
  } else if (d <= -kTwo127) {
    r = 1;
  } else {
    double t = std::trunc(d);
    Int ti = static_cast<Int>(t);
    if (in.i < ti) {
      r = -1;
    } else if (in.i > ti) {
      r = 1;
    } else {
      r = d > t ? -1 : (d < t ? 1 : 0);
    }
  }
  return swapped ? -r : r;
}

std::string format_int(Int v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  char buf[48];
  int pos = 48;
  while (u != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, buf + 48);
}

std::string format_number(const Number& n) {
  if (n.is_int) return format_int(n.i);
  double d = n.d;
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  // Shortest digits that read back to the same double, laid out like %g:
  // an exponent below -4 or from 21 on switches to exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out.push_back('0');
    out += std::to_string(ax);
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp), std::string::npos);
  }
  return out;
}

std::optional<Number> parse_number(std::string_view text) {
  std::size_t pos = 0;
  bool neg = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    neg = text[pos] == '-';
    ++pos;
  }
  std::string int_digits, frac_digits;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) int_digits.push_back(text[pos++]);
  bool has_frac = false, has_exp = false;
  if (pos < text.size() && text[pos] == '.') {
    has_frac = true;
    ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) frac_digits.push_back(text[pos++]);
  }
  long exp10 = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    has_exp = true;
    ++pos;
    bool eneg = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) eneg = text[pos++] == '-';
    bool any = false;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      any = true;
      if (exp10 < 100000) exp10 = exp10 * 10 + (text[pos] - '0');
      ++pos;
    }
    if (!any) return std::nullopt;
    if (eneg) exp10 = -exp10;
  }
  if (pos != text.size() || (int_digits.empty() && frac_digits.empty())) return std::nullopt;

  if (!has_frac && !has_exp) {
    Int v = 0;
    bool overflow = false;
    for (char c : int_digits) {
      if (__builtin_mul_overflow(v, Int{10}, &v) || __builtin_add_overflow(v, Int{c - '0'}, &v)) {
        overflow = true;
        break;
      }
    }
    if (!overflow) return Number::of_int(neg ? -v : v);
  }
  std::string s(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (!std::isfinite(d)) return std::nullopt;
  if (has_frac || has_exp) {
    // An integral literal too large for a double to hold exactly keeps all
    // its digits as an integer (1e30 + 1 must not lose the 1).
    std::string digits = int_digits + frac_digits;
    long e = exp10 - static_cast<long>(frac_digits.size());
    std::size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos && std::fabs(d) > kTwo53) {
      digits.erase(0, first);
      while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++e;
      }
      if (e >= 0 && static_cast<long>(digits.size()) + e <= 38) {
        Int v = 0;
        bool overflow = false;
        for (char c : digits) {
          if (__builtin_mul_overflow(v, Int{10}, &v) || __builtin_add_overflow(v, Int{c - '0'}, &v)) overflow = true;
        }
        for (long k = 0; k < e && !overflow; ++k) {
          if (__builtin_mul_overflow(v, Int{10}, &v)) overflow = true;
        }
        if (!overflow) return Number::of_int(neg ? -v : v);
      }
    }
  }
  return Number::of_double(d);
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    case Kind::set: return "set";
  }
  return "null";
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

Value Value::number(Number n) {
  Value v;
  v.kind_ = Kind::number;
  v.n_ = n;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  // Long strings weigh more, so that values sharing one big string cannot
  // grow without bound when written out.
  v.weight_ = 1 + s.size() / 64;
  v.p_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  for (const auto& item : items) v.weight_ = add_weight(v.weight_, item.weight_);
  v.p_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::set(std::vector<Value> items) {
  std::sort(items.begin(), items.end(), ValueLess{});
  items.erase(std::unique(items.begin(), items.end(), [](const Value& a, const Value& b) { return a == b; }),
              items.end());
  return set_sorted(std::move(items));
}

Value Value::set_sorted(std::vector<Value> sorted_unique) {
  Value v;
  v.kind_ = Kind::set;
  for (const auto& item : sorted_unique) v.weight_ = add_weight(v.weight_, item.weight_);
  v.p_ = std::make_shared<const std::vector<Value>>(std::move(sorted_unique));
  return v;
}

Value Value::object(Entries entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  Entries out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = std::move(e.second);
    } else {
      out.push_back(std::move(e));
    }
  }
  return object_sorted(std::move(out));
}

Value Value::object_sorted(Entries sorted_unique) {
  Value v;
  v.kind_ = Kind::object;
  for (const auto& e : sorted_unique) v.weight_ = add_weight(v.weight_, add_weight(e.first.weight_, e.second.weight_));
  v.p_ = std::make_shared<const Entries>(std::move(sorted_unique));
  return v;
}

const std::string& Value::as_string() const { return *static_cast<const std::string*>(p_.get()); }

const std::vector<Value>& Value::items() const { return *static_cast<const std::vector<Value>*>(p_.get()); }

const Entries& Value::entries() const { return *static_cast<const Entries*>(p_.get()); }

std::size_t Value::size() const {
  switch (kind_) {
    case Kind::array:
    case Kind::set: return items().size();
    case Kind::object: return entries().size();
    case Kind::string: return as_string().size();
    default: return 0;
  }
}

const Value* Value::find(const Value& key) const {
  if (kind_ != Kind::object) return nullptr;
  const auto& es = entries();
  auto it = std::lower_bound(es.begin(), es.end(), key,
                             [](const auto& e, const Value& k) { return compare(e.first, k) < 0; });
  if (it != es.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Value::set_contains(const Value& v) const {
  if (kind_ != Kind::set) return false;
  const auto& xs = items();
  auto it = std::lower_bound(xs.begin(), xs.end(), v, ValueLess{});
  return it != xs.end() && *it == v;
}

int compare(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case Kind::null: return 0;
    case Kind::boolean: return a.as_bool() == b.as_bool() ? 0 : (a.as_bool() ? 1 : -1);
    case Kind::number: return compare(a.as_number(), b.as_number());
    case Kind::string: return sign_of(a.as_string().compare(b.as_string()));
    case Kind::array:
    case Kind::set: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (&x == &y) return 0;
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (int c = compare(x[k], y[k])) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case Kind::object: {
      const auto& x = a.entries();
      const auto& y = b.entries();
      if (&x == &y) return 0;
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (int c = compare(x[k].first, y[k].first)) return c;
        if (int c = compare(x[k].second, y[k].second)) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
  }
  return 0;
}

void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::number: out += format_number(v.as_number()); break;
    case Kind::string: append_quoted(out, v.as_string()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, item);
      }
      out.push_back(']');
      break;
    }
    case Kind::set: {
      if (v.items().empty()) {
        out += "set()";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, item);
      }
      out.push_back('}');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, k);
        out += ": ";
        append_text(out, val);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_rego_text(const Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<Value> ObjectBuilder::finish() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  Entries out;
  out.reserve(entries_.size());
  for (auto& e : entries_) {
    if (!out.empty() && out.back().first == e.first) {
      if (out.back().second != e.second) return std::nullopt;
      continue;
    }
    out.push_back(std::move(e));
  }
  entries_.clear();
  return Value::object_sorted(std::move(out));
}

}  // namespace kiv::rego
