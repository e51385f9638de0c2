// Rego values: null, boolean, number, string, array, object and set, with the
// language's total order (null < boolean < number < string < array < object <
// set). Composite values share an immutable payload, so copies are cheap.
// Numbers keep integers apart from floating-point numbers but compare by
// value, so 1 and 1.0 are equal (and the same set member or object key).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::rego {

using Int = __int128;

struct Number {
  bool is_int = true;
  Int i = 0;
  double d = 0;

  static Number of_int(Int v) { return Number{true, v, 0}; }
  static Number of_double(double v) { return Number{false, 0, v}; }
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
  // The exact integer value, when the number is integral and fits.
  std::optional<Int> as_integer() const;
};

int compare(const Number& a, const Number& b);
// Integer text of any size that fits; floating-point numbers in the short
// form (integral values without a fraction).
std::string format_number(const Number& n);
std::string format_int(Int v);
// Parses a number literal (JSON syntax, also ".5"); nullopt when it is out of
// range. Integral literals written with a fraction or exponent stay
// floating-point unless they are too large for a double to hold exactly.
std::optional<Number> parse_number(std::string_view text);

enum class Kind : std::uint8_t { null, boolean, number, string, array, object, set };

const char* kind_name(Kind k);

class Value;
using Entries = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value number(Number n);
  static Value integer(Int v) { return number(Number::of_int(v)); }
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  // Sorts and removes duplicates.
  static Value set(std::vector<Value> items);
  static Value set_sorted(std::vector<Value> sorted_unique);
  // Sorts by key; of equal keys the last one stays.
  static Value object(Entries entries);
  static Value object_sorted(Entries sorted_unique);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_false() const { return kind_ == Kind::boolean && !b_; }
  bool as_bool() const { return b_; }
  const Number& as_number() const { return n_; }
  const std::string& as_string() const;
  // Items of an array or members of a set (sorted).
  const std::vector<Value>& items() const;
  // Members of an object, sorted by key.
  const Entries& entries() const;
  std::size_t size() const;
  // Size of the value for limits: nodes, plus one per 64 bytes of a
  // string (saturating).
  std::uint64_t weight() const { return weight_; }

  // Object member lookup.
  const Value* find(const Value& key) const;
  bool set_contains(const Value& v) const;

 private:
  Kind kind_ = Kind::null;
  bool b_ = false;
  std::uint64_t weight_ = 1;
  Number n_;
  std::shared_ptr<const void> p_;
};

int compare(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
inline bool operator!=(const Value& a, const Value& b) { return compare(a, b) != 0; }
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return compare(a, b) < 0; }
};

// The value in Rego notation: strings quoted, sets in braces, the empty set as
// set().
std::string to_rego_text(const Value& v);
// A string quoted as JSON text.
void append_quoted(std::string& out, std::string_view s);

// Number of Unicode code points of UTF-8 text (a stray byte counts as one).
std::size_t rune_count(std::string_view s);

// Collects object members; reports a key given twice with different values.
class ObjectBuilder {
 public:
  void add(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }
  // nullopt when a key has two different values.
  std::optional<Value> finish();
  bool empty() const { return entries_.empty(); }

 private:
  Entries entries_;
};

}  // namespace kiv::rego
