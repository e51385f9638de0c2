// The parsed and compiled form of Rego modules. The parser fills in the
// syntax; the compiler then resolves names (locals get a slot in their rule's
// frame, rule names become references into data), orders each body so that
// every variable is bound before it is read, and marks which terms can be
// evaluated directly and which enumerate. After compilation nothing here
// changes: evaluation only reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "value.hpp"

namespace re2 {
class RE2;
}

namespace kiv::rego {

struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Body;
struct Builtin;
struct Node;
struct Module;

enum class TermKind : std::uint8_t {
  scalar,        // null, boolean, number, string
  var,
  ref,           // items[0] is the head, the rest are the parts
  array,
  set,
  object,        // items hold key, value, key, value, ...
  array_compr,   // items[0] is the head
  set_compr,     // items[0] is the head
  object_compr,  // items[0], items[1] are key and value
  call,          // items are the arguments
};

// Where a reference starts, once resolved.
enum class RefRoot : std::uint8_t { term, local, input, data };

struct Term {
  TermKind kind = TermKind::scalar;
  Location loc;
  Value value;                              // scalar, or the folded value of a constant term
  std::string name;                         // var name; call: the function's name as written
  std::vector<std::unique_ptr<Term>> items;
  std::vector<std::string> call_path;       // call: the name's segments
  std::unique_ptr<Body> body;               // comprehensions
  std::uint16_t depth = 1;                  // nesting depth, bounded by the parser
  bool operator_call = false;               // call written as an operator (1 + 2, x in xs)

  // Set by the compiler.
  int slot = -1;                 // var: its slot in the rule's frame
  bool wildcard = false;         // var: "_" (each occurrence is a fresh variable)
  bool maybe_unbound = false;    // var: may be unbound when its expression starts
  RefRoot root = RefRoot::term;  // ref
  const Builtin* builtin = nullptr;  // call
  const Node* function = nullptr;    // call of a user function
  bool output_arg = false;       // call with the result unified with an extra last argument
  std::shared_ptr<const re2::RE2> regex;  // regex.match with a constant pattern
  std::vector<int> closure;      // comprehension: outer slots read inside
  int scope_level = 0;           // comprehension: nesting level of its body's scope
  bool constant = false;         // value holds the term's only value
  bool single = false;           // evaluates to at most one value without binding anything
  bool gen_free = false;         // a pattern: vars, constants and single terms only
};

using TermPtr = std::unique_ptr<Term>;

enum class ExprKind : std::uint8_t { term, unify, assign, not_, some_decl, some_in, every };

struct Expr {
  ExprKind kind = ExprKind::term;
  Location loc;
  TermPtr a;  // term; unify/assign: left side; some_in/every: key (may be null)
  TermPtr b;  // unify/assign: right side; some_in/every: value
  TermPtr c;  // some_in/every: domain
  std::unique_ptr<Expr> negated;  // not_
  std::unique_ptr<Body> body;     // every
  std::vector<std::string> names;  // some_decl
  std::vector<Location> name_locs;
  std::vector<int> closure;  // every: outer slots read in the body
  int scope_level = 0;       // every: nesting level of its body's scope
  std::uint16_t depth = 1;   // nesting depth of its terms and bodies
  bool det = false;          // at most one solution; evaluated without a continuation
};

using ExprPtr = std::unique_ptr<Expr>;

struct Body {
  std::vector<ExprPtr> exprs;
};

enum class RuleKind : std::uint8_t { complete, partial_set, partial_object, function };

struct Branch {
  Location loc;
  TermPtr value;               // never null after parsing (true when the head has none)
  std::unique_ptr<Body> body;  // null: no body
};

struct Rule {
  Location loc;
  const Module* module = nullptr;
  bool is_default = false;
  RuleKind kind = RuleKind::complete;
  std::vector<std::string> path;   // below the package
  TermPtr key;                     // partial set member, partial object key
  std::vector<TermPtr> args;       // function arguments
  std::vector<Branch> branches;    // the rule, then its else branches
  int frame_size = 0;
};

struct Import {
  Location loc;
  std::string root;                 // "data" or "input"
  std::vector<std::string> path;    // below the root
  std::string alias;
};

struct Module {
  std::string file;
  std::vector<std::string> package;
  std::vector<Import> imports;
  std::vector<std::unique_ptr<Rule>> rules;
};

// One node of the data tree: a package level, or a rule's path.
struct Node {
  std::string name;
  const Node* parent = nullptr;
  int id = 0;
  std::string path;  // "data.a.b"
  std::map<std::string, std::unique_ptr<Node>> children;
  bool has_rules = false;
  RuleKind kind = RuleKind::complete;
  int arity = -1;
  std::vector<const Rule*> rules;
  const Rule* default_rule = nullptr;
};

}  // namespace kiv::rego
