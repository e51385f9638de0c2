// Rego policy evaluation for the driver's permission policies.
//
// A Compiler takes Rego v1 modules one by one (each checked against the
// module size and line limits, then parsed), and compile() links them into a
// Policy: names resolved, calls checked against the known functions, bodies
// ordered so that every variable is bound before it is read. A Policy is
// immutable; evaluate() runs on state of its own, so one Policy serves any
// number of threads at once.
//
// The language is the subset the permission policies need. Anything outside
// it (another built-in, `with`, an unknown import) fails to load, so an
// unsupported policy never half-works.
//
// Failures are values: every operation returns its result or an Error; no
// exception leaves this interface.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kiv::rego {

using Json = nlohmann::ordered_json;

// A failure with a stable code:
//   load_error             reading a module, or a module over a size limit
//   rego_parse_error       the text is not a module of the supported language
//   rego_compile_error, rego_type_error, rego_unsafe_var_error
//                          the modules do not link (unknown function, wrong
//                          number of arguments, unbound variable, ...)
//   input_error            the input document or the document path was refused
//   eval_conflict_error    a rule produced two different values
//   eval_type_error, eval_builtin_error
//                          a built-in failed (with strict built-in errors)
//   rego_recursion_error   a rule depends on itself
//   eval_limit_error       the evaluation hit its step, depth or size limit
//   internal_error         anything else (a fault of the evaluator)
// `message` is the whole sentence; where the failure has a place in a module
// it starts with "file:line:column: ". Load errors carry the loader's exact
// texts without a code.
struct Error {
  std::string code;
  std::string message;
  std::string file;
  int line = 0;
  int column = 0;
};

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

struct Options {
  // A built-in's failure (wrong argument type, division by zero, a bad
  // pattern) is an error. When false it only makes its expression undefined,
  // as in the reference engine's default mode, which can turn a failing
  // check into a pass (`not blocked`); policies therefore get strict errors.
  bool strict_builtin_errors = true;
  std::size_t max_module_bytes = 1048576;
  std::size_t max_module_lines = 20000;
  // Guards against runaway policies; hitting one is an eval_limit_error.
  std::uint64_t max_steps = 5'000'000;
  // Stack the evaluation may use below the caller's frame; the calling
  // thread must have this much to spare.
  std::size_t max_stack_bytes = std::size_t{1} << 20;
  // Size of a value built during evaluation: one per node, one more per
  // 64 bytes of a string.
  std::uint64_t max_value_nodes = 8'000'000;
  std::size_t max_string_bytes = std::size_t{16} << 20;
};

class Value;
struct Program;

// An input document, converted once and reusable across evaluations.
class Input {
 public:
  static Result<Input> from_json(const Json& document);
  // Refuses text that is not one JSON value.
  static Result<Input> parse(std::string_view json_text);

 private:
  friend class Policy;
  Input() = default;
  std::shared_ptr<const Value> value_;
};

// The answer of one evaluation: a value, undefined, or an error.
class Outcome {
 public:
  enum class Kind { value, undefined, error };

  static Outcome undefined();
  static Outcome failure(Error error);
  static Outcome of(const Value& value);

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::value; }
  bool is_undefined() const { return kind_ == Kind::undefined; }
  bool is_error() const { return kind_ == Kind::error; }
  // The value as JSON: sets become arrays, object keys that are not strings
  // become their JSON text.
  const Json& value() const;
  const Error& error() const { return error_; }
  // The value's type (null, boolean, number, string, array, object, set) and
  // the value in Rego notation, for messages that must tell a set from an
  // array.
  std::string type_name() const;
  std::string text() const;

 private:
  Kind kind_ = Kind::undefined;
  std::shared_ptr<const Value> value_;
  std::shared_ptr<const Json> json_;
  Error error_;
};

class Policy {
 public:
  // Evaluates the document at a dotted path below data, such as
  // "data.kiv.policy.allow" (or "data" for everything). Without an input the
  // input document is undefined, which differs from an empty object.
  Outcome evaluate(std::string_view path, const Input* input = nullptr) const;

 private:
  friend class Compiler;
  std::shared_ptr<const Program> program_;
  Options options_;
};

class Compiler {
 public:
  explicit Compiler(Options options = {});
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Checks the module against the size and line limits and parses it; the
  // module keeps `path` as its file name in messages.
  std::optional<Error> add_module(std::string_view path, std::string_view text);
  // Reads the file and adds it as add_module does.
  std::optional<Error> add_module_file(const std::string& path);
  // A base document under data, merged with the rules (an object).
  std::optional<Error> set_data(const Json& data);
  // Links the modules added so far. The compiler is spent afterwards.
  Result<Policy> compile();

 private:
  Options options_;
  std::unique_ptr<Program> program_;
};

}  // namespace kiv::rego
