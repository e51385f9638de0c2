#include "eval.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <type_traits>
#include <utility>

#include "builtins.hpp"

namespace kiv::rego {

namespace {

// A non-owning reference to a callable: continuations are passed down the
// evaluation and never outlive the call that creates them.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using Cont = FnRef<bool()>;
using ValueCont = FnRef<bool(const Value&)>;
using EntryCont = FnRef<bool(const Value&, const Value&)>;

struct Frame {
  explicit Frame(int n) : vals(static_cast<std::size_t>(n)), bound(static_cast<std::size_t>(n), 0) {}
  std::vector<Value> vals;
  std::vector<char> bound;
  std::vector<int> trail;

  std::size_t mark() const { return trail.size(); }
  bool is_bound(int s) const { return bound[static_cast<std::size_t>(s)] != 0; }
  const Value& get(int s) const { return vals[static_cast<std::size_t>(s)]; }
  void bind(int s, const Value& v) {
    vals[static_cast<std::size_t>(s)] = v;
    bound[static_cast<std::size_t>(s)] = 1;
    trail.push_back(s);
  }
  void undo(std::size_t m) {
    while (trail.size() > m) {
      auto s = static_cast<std::size_t>(trail.back());
      trail.pop_back();
      bound[s] = 0;
      vals[s] = Value();
    }
  }
};

const Value* index(const Value& v, const Value& key) {
  switch (v.kind()) {
    case Kind::object: return v.find(key);
    case Kind::array: {
      if (!key.is(Kind::number)) return nullptr;
      auto i = key.as_number().as_integer();
      if (!i || *i < 0 || *i >= static_cast<Int>(v.items().size())) return nullptr;
      return &v.items()[static_cast<std::size_t>(*i)];
    }
    case Kind::set: {
      const auto& xs = v.items();
      auto it = std::lower_bound(xs.begin(), xs.end(), key, ValueLess{});
      return it != xs.end() && *it == key ? &*it : nullptr;
    }
    default: return nullptr;
  }
}

bool is_collection(const Value& v) { return v.is(Kind::array) || v.is(Kind::object) || v.is(Kind::set); }

class Evaluator {
 public:
  Evaluator(const Program& prog, const Value* input, const EvalLimits& lim)
      : prog_(prog),
        input_(input),
        lim_(lim),
        stack_base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
        state_(static_cast<std::size_t>(prog.node_count), 0),
        cache_(static_cast<std::size_t>(prog.node_count)) {
    bctx_.max_string_bytes = lim.max_string_bytes;
  }

  std::optional<Value> document(const std::vector<std::string>& path) {
    const Node* node = prog_.root.get();
    const Value* base = prog_.base_data ? &*prog_.base_data : nullptr;
    std::size_t i = 0;
    for (; i < path.size() && !node->has_rules; ++i) {
      auto it = node->children.find(path[i]);
      const Value* bchild = base && base->is(Kind::object) ? base->find(Value::string(path[i])) : nullptr;
      if (it == node->children.end()) {
        if (!bchild) return std::nullopt;
        return walk_plain(*bchild, path, i + 1);
      }
      node = it->second.get();
      base = bchild;
    }
    auto v = node_value(*node, base);
    if (!v) return std::nullopt;
    return walk_plain(*v, path, i);
  }

 private:
  // ---- limits and errors ----
  void step() {
    if (++steps_ > lim_.max_steps) throw limit("evaluation exceeded its step limit");
  }

  void check_stack() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (stack_base_ > here && stack_base_ - here > lim_.max_stack_bytes) throw limit("evaluation nested too deeply");
  }

  const Value& checked(const Value& v) {
    if (v.weight() > lim_.max_value_weight) throw limit("value exceeds the evaluation's size limit");
    return v;
  }

  EvalError limit(std::string message) const { return error("eval_limit_error", std::move(message), Location{}); }

  EvalError error(std::string code, std::string message, Location loc) const {
    EvalError e;
    e.code = std::move(code);
    e.file = rule_ && rule_->module ? rule_->module->file : std::string();
    e.loc = rule_ ? loc : Location{};
    e.message = std::move(message);
    return e;
  }

  [[noreturn]] void unbound(const Term& t) {
    throw error("rego_unsafe_var_error", "var " + (t.kind == TermKind::var ? t.name : std::string("_")) + " is unbound",
                t.loc);
  }

  struct RuleScope {
    RuleScope(Evaluator& ev, const Rule* r) : ev_(ev), saved_(ev.rule_) { ev.rule_ = r; }
    ~RuleScope() { ev_.rule_ = saved_; }
    Evaluator& ev_;
    const Rule* saved_;
  };

  // ---- bodies and expressions ----
  bool eval_body(const Body& b, std::size_t i, Frame& f, Cont k) {
    check_stack();
    std::size_t mark = f.mark();
    for (; i < b.exprs.size(); ++i) {
      step();
      const Expr& e = *b.exprs[i];
      if (e.det) {
        if (!eval_det(e, f)) {
          f.undo(mark);
          return true;
        }
        continue;
      }
      bool r = eval_expr(e, f, [&] { return eval_body(b, i + 1, f, k); });
      f.undo(mark);
      return r;
    }
    bool r = k();
    f.undo(mark);
    return r;
  }

  // Runs a deterministic expression; its bindings stay on the frame.
  bool eval_det(const Expr& e, Frame& f) {
    switch (e.kind) {
      case ExprKind::term: {
        auto v = eval_single(*e.a, f);
        return v && !v->is_false();
      }
      case ExprKind::unify: return unify_terms_det(*e.a, *e.b, f);
      case ExprKind::assign: {
        auto v = eval_single(*e.b, f);
        return v && unify_value_det(*e.a, *v, f);
      }
      case ExprKind::not_: {
        bool found = false;
        eval_expr(*e.negated, f, [&] {
          found = true;
          return false;
        });
        return !found;
      }
      case ExprKind::some_decl: return true;
      case ExprKind::every: {
        auto dom = eval_single(*e.c, f);
        return dom && every_holds(e, *dom, f);
      }
      case ExprKind::some_in: break;
    }
    return false;
  }

  bool eval_expr(const Expr& e, Frame& f, Cont k) {
    if (e.det) {
      std::size_t m = f.mark();
      bool r = eval_det(e, f) ? k() : true;
      f.undo(m);
      return r;
    }
    switch (e.kind) {
      case ExprKind::term:
        if (e.a->kind == TermKind::call && e.a->output_arg) return eval_output_call(*e.a, f, k);
        return eval_term(*e.a, f, [&](const Value& v) { return v.is_false() ? true : k(); });
      case ExprKind::unify: return unify_terms(*e.a, *e.b, f, k);
      case ExprKind::assign:
        return eval_term(*e.b, f, [&](const Value& v) { return unify_value(*e.a, v, f, k); });
      case ExprKind::some_in:
        return eval_term(*e.c, f, [&](const Value& dom) {
          return iterate(dom, [&](const Value& key, const Value& val) {
            step();
            return unify_value(*e.b, val, f, [&] { return e.a ? unify_value(*e.a, key, f, k) : k(); });
          });
        });
      case ExprKind::every:
        return eval_term(*e.c, f, [&](const Value& dom) { return every_holds(e, dom, f) ? k() : true; });
      default: break;
    }
    return true;
  }

  bool every_holds(const Expr& e, const Value& dom, Frame& f) {
    if (!is_collection(dom)) return false;
    return iterate(dom, [&](const Value& key, const Value& val) {
      step();
      std::size_t m = f.mark();
      if (e.a && !e.a->wildcard) f.bind(e.a->slot, key);
      if (!e.b->wildcard) f.bind(e.b->slot, val);
      bool found = false;
      eval_body(*e.body, 0, f, [&] {
        found = true;
        return false;
      });
      f.undo(m);
      return found;
    });
  }

  // Calls fn(key, member) for each member of a collection, in order; false
  // if fn stopped the walk.
  bool iterate(const Value& v, EntryCont fn) {
    switch (v.kind()) {
      case Kind::array: {
        const auto& xs = v.items();
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (!fn(Value::integer(static_cast<Int>(i)), xs[i])) return false;
        }
        return true;
      }
      case Kind::set:
        for (const auto& x : v.items()) {
          if (!fn(x, x)) return false;
        }
        return true;
      case Kind::object:
        for (const auto& [key, val] : v.entries()) {
          if (!fn(key, val)) return false;
        }
        return true;
      default: return true;
    }
  }

  // ---- unification ----
  bool has_unbound(const Term& t, const Frame& f) const {
    switch (t.kind) {
      case TermKind::var: return t.wildcard || !f.is_bound(t.slot);
      case TermKind::array:
        return std::any_of(t.items.begin(), t.items.end(), [&](const TermPtr& x) { return has_unbound(*x, f); });
      case TermKind::object:
        for (std::size_t k = 1; k < t.items.size(); k += 2) {
          if (has_unbound(*t.items[k], f)) return true;
        }
        return false;
      default: return false;
    }
  }

  bool unify_terms(const Term& a, const Term& b, Frame& f, Cont k) {
    if (a.gen_free && b.gen_free) {
      std::size_t m = f.mark();
      bool r = unify_terms_det(a, b, f) ? k() : true;
      f.undo(m);
      return r;
    }
    if (a.kind == TermKind::array && b.kind == TermKind::array) {
      if (a.items.size() != b.items.size()) return true;
      return unify_items(a, b, 0, f, k);
    }
    if (!has_unbound(b, f)) return eval_term(b, f, [&](const Value& vb) { return unify_value(a, vb, f, k); });
    if (!has_unbound(a, f)) return eval_term(a, f, [&](const Value& va) { return unify_value(b, va, f, k); });
    unbound(a.kind == TermKind::var ? a : b);
  }

  bool unify_items(const Term& a, const Term& b, std::size_t i, Frame& f, Cont k) {
    if (i == a.items.size()) return k();
    return unify_terms(*a.items[i], *b.items[i], f, [&] { return unify_items(a, b, i + 1, f, k); });
  }

  bool unify_terms_det(const Term& a, const Term& b, Frame& f) {
    if (a.kind == TermKind::var && b.kind == TermKind::var) {
      bool au = a.wildcard || !f.is_bound(a.slot);
      bool bu = b.wildcard || !f.is_bound(b.slot);
      if (au && bu) {
        if (a.wildcard || b.wildcard) return true;
        unbound(a);
      }
    }
    if (a.kind == TermKind::array && b.kind == TermKind::array) {
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!unify_terms_det(*a.items[i], *b.items[i], f)) return false;
      }
      return true;
    }
    bool a_pat = has_unbound(a, f);
    bool b_pat = has_unbound(b, f);
    if (a_pat && b_pat && a.kind == TermKind::object && b.kind == TermKind::object) {
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); i += 2) {
        auto ka = eval_single(*a.items[i], f);
        if (!ka) return false;
        bool matched = false;
        for (std::size_t j = 0; j < b.items.size(); j += 2) {
          auto kb = eval_single(*b.items[j], f);
          if (kb && *kb == *ka) {
            if (!unify_terms_det(*a.items[i + 1], *b.items[j + 1], f)) return false;
            matched = true;
            break;
          }
        }
        if (!matched) return false;
      }
      return true;
    }
    if (!b_pat) {
      auto vb = eval_single(b, f);
      return vb && unify_value_det(a, *vb, f);
    }
    if (!a_pat) {
      auto va = eval_single(a, f);
      return va && unify_value_det(b, *va, f);
    }
    unbound(a.kind == TermKind::var ? a : b);
  }

  bool unify_value_det(const Term& p, const Value& v, Frame& f) {
    if (p.constant) return p.value == v;
    switch (p.kind) {
      case TermKind::var:
        if (p.wildcard) return true;
        if (f.is_bound(p.slot)) return f.get(p.slot) == v;
        f.bind(p.slot, v);
        return true;
      case TermKind::array:
        if (!v.is(Kind::array) || v.items().size() != p.items.size()) return false;
        for (std::size_t i = 0; i < p.items.size(); ++i) {
          if (!unify_value_det(*p.items[i], v.items()[i], f)) return false;
        }
        return true;
      case TermKind::object:
        if (!v.is(Kind::object) || v.entries().size() * 2 != p.items.size()) return false;
        for (std::size_t i = 0; i < p.items.size(); i += 2) {
          auto key = eval_single(*p.items[i], f);
          if (!key) return false;
          const Value* found = v.find(*key);
          if (!found || !unify_value_det(*p.items[i + 1], *found, f)) return false;
        }
        return true;
      default: {
        auto pv = eval_single(p, f);
        return pv && *pv == v;
      }
    }
  }

  bool unify_value(const Term& p, const Value& v, Frame& f, Cont k) {
    if (p.constant) return p.value == v ? k() : true;
    switch (p.kind) {
      case TermKind::var: {
        if (p.wildcard) return k();
        if (f.is_bound(p.slot)) return f.get(p.slot) == v ? k() : true;
        std::size_t m = f.mark();
        f.bind(p.slot, v);
        bool r = k();
        f.undo(m);
        return r;
      }
      case TermKind::array:
        if (!v.is(Kind::array) || v.items().size() != p.items.size()) return true;
        return unify_value_items(p, v, 0, f, k);
      case TermKind::object:
        if (!v.is(Kind::object) || v.entries().size() * 2 != p.items.size()) return true;
        return unify_value_entries(p, v, 0, f, k);
      default:
        if (p.single) {
          auto pv = eval_single(p, f);
          return pv && *pv == v ? k() : true;
        }
        return eval_term(p, f, [&](const Value& pv) { return pv == v ? k() : true; });
    }
  }

  bool unify_value_items(const Term& p, const Value& v, std::size_t i, Frame& f, Cont k) {
    if (i == p.items.size()) return k();
    return unify_value(*p.items[i], v.items()[i], f, [&] { return unify_value_items(p, v, i + 1, f, k); });
  }

  bool unify_value_entries(const Term& p, const Value& v, std::size_t i, Frame& f, Cont k) {
    if (i == p.items.size()) return k();
    return eval_term(*p.items[i], f, [&](const Value& key) {
      const Value* found = v.find(key);
      if (!found) return true;
      return unify_value(*p.items[i + 1], *found, f, [&] { return unify_value_entries(p, v, i + 2, f, k); });
    });
  }

  // ---- terms ----
  bool eval_term(const Term& t, Frame& f, ValueCont k) {
    if (t.constant) return k(t.value);
    if (t.single) {
      auto v = eval_single(t, f);
      return v ? k(*v) : true;
    }
    check_stack();
    switch (t.kind) {
      case TermKind::var:
        if (!t.wildcard && f.is_bound(t.slot)) return k(f.get(t.slot));
        unbound(t);
      case TermKind::ref: return eval_ref(t, f, k);
      case TermKind::array:
      case TermKind::set:
      case TermKind::object: {
        std::vector<Value> acc;
        return eval_seq(t.items, 0, t.items.size(), acc, f, [&] { return k(checked(build(t.kind, acc))); });
      }
      case TermKind::call: {
        std::vector<Value> acc;
        return eval_seq(t.items, 0, t.items.size(), acc, f, [&] {
          auto v = invoke(t, acc);
          return v ? k(*v) : true;
        });
      }
      default: {
        auto v = eval_single(t, f);
        return v ? k(*v) : true;
      }
    }
  }

  static Value build(TermKind kind, const std::vector<Value>& vs) {
    if (kind == TermKind::array) return Value::array(vs);
    if (kind == TermKind::set) return Value::set(vs);
    Entries es;
    for (std::size_t i = 0; i + 1 < vs.size(); i += 2) es.emplace_back(vs[i], vs[i + 1]);
    return Value::object(std::move(es));
  }

  bool eval_seq(const std::vector<TermPtr>& items, std::size_t i, std::size_t end, std::vector<Value>& acc, Frame& f,
                Cont done) {
    if (i == end) return done();
    return eval_term(*items[i], f, [&](const Value& v) {
      acc.push_back(v);
      bool r = eval_seq(items, i + 1, end, acc, f, done);
      acc.pop_back();
      return r;
    });
  }

  bool eval_output_call(const Term& t, Frame& f, Cont k) {
    std::vector<Value> acc;
    std::size_t n = t.items.size() - 1;
    return eval_seq(t.items, 0, n, acc, f, [&] {
      auto v = invoke(t, acc);
      if (!v) return true;
      return unify_value(*t.items[n], *v, f, k);
    });
  }

  std::optional<Value> eval_single(const Term& t, Frame& f) {
    if (t.constant) return t.value;
    check_stack();
    switch (t.kind) {
      case TermKind::scalar: return t.value;
      case TermKind::var:
        if (t.wildcard || !f.is_bound(t.slot)) unbound(t);
        return f.get(t.slot);
      case TermKind::ref: {
        std::optional<Value> out;
        eval_ref(t, f, [&](const Value& v) {
          out = v;
          return false;
        });
        return out;
      }
      case TermKind::array:
      case TermKind::set:
      case TermKind::object: {
        std::vector<Value> vs;
        vs.reserve(t.items.size());
        for (const auto& item : t.items) {
          auto v = eval_single(*item, f);
          if (!v) return std::nullopt;
          vs.push_back(std::move(*v));
        }
        return checked(build(t.kind, vs));
      }
      case TermKind::call: {
        std::vector<Value> args;
        args.reserve(t.items.size());
        for (const auto& item : t.items) {
          auto v = eval_single(*item, f);
          if (!v) return std::nullopt;
          args.push_back(std::move(*v));
        }
        return invoke(t, args);
      }
      case TermKind::array_compr:
      case TermKind::set_compr: {
        std::vector<Value> out;
        std::uint64_t weight = 0;
        eval_body(*t.body, 0, f, [&] {
          return eval_term(*t.items[0], f, [&](const Value& v) {
            weight += v.weight();
            if (weight > lim_.max_value_weight) throw limit("value exceeds the evaluation's size limit");
            out.push_back(v);
            return true;
          });
        });
        return t.kind == TermKind::array_compr ? Value::array(std::move(out)) : Value::set(std::move(out));
      }
      case TermKind::object_compr: {
        ObjectBuilder ob;
        std::uint64_t weight = 0;
        eval_body(*t.body, 0, f, [&] {
          return eval_term(*t.items[0], f, [&](const Value& key) {
            return eval_term(*t.items[1], f, [&](const Value& val) {
              weight += key.weight() + val.weight();
              if (weight > lim_.max_value_weight) throw limit("value exceeds the evaluation's size limit");
              ob.add(key, val);
              return true;
            });
          });
        });
        auto v = ob.finish();
        if (!v) throw error("eval_conflict_error", "object keys must be unique", t.loc);
        return v;
      }
    }
    return std::nullopt;
  }

  // ---- references ----
  bool eval_ref(const Term& t, Frame& f, ValueCont k) {
    switch (t.root) {
      case RefRoot::local: {
        const Term& head = *t.items[0];
        if (!f.is_bound(head.slot)) unbound(head);
        Value v = f.get(head.slot);
        return walk_value(v, t, 1, f, k);
      }
      case RefRoot::input:
        if (!input_) return true;
        return walk_value(*input_, t, 1, f, k);
      case RefRoot::data:
        return walk_data(*prog_.root, prog_.base_data ? &*prog_.base_data : nullptr, t, 1, f, k);
      case RefRoot::term:
        return eval_term(*t.items[0], f, [&](const Value& v) { return walk_value(v, t, 1, f, k); });
    }
    return true;
  }

  bool walk_value(const Value& v, const Term& t, std::size_t i, Frame& f, ValueCont k) {
    check_stack();
    if (i == t.items.size()) return k(v);
    const Term& part = *t.items[i];
    auto at = [&](const Value& key) {
      const Value* child = index(v, key);
      return child ? walk_value(*child, t, i + 1, f, k) : true;
    };
    if (part.single) {
      auto key = eval_single(part, f);
      return key ? at(*key) : true;
    }
    if (part.kind == TermKind::var) {
      if (!part.wildcard && f.is_bound(part.slot)) return at(f.get(part.slot));
      return iterate(v, [&](const Value& key, const Value& child) {
        step();
        if (part.wildcard) return walk_value(child, t, i + 1, f, k);
        std::size_t m = f.mark();
        f.bind(part.slot, key);
        bool r = walk_value(child, t, i + 1, f, k);
        f.undo(m);
        return r;
      });
    }
    if (has_unbound(part, f)) {
      return iterate(v, [&](const Value& key, const Value& child) {
        step();
        return unify_value(part, key, f, [&] { return walk_value(child, t, i + 1, f, k); });
      });
    }
    return eval_term(part, f, [&](const Value& key) { return at(key); });
  }

  bool walk_data(const Node& node, const Value* base, const Term& t, std::size_t i, Frame& f, ValueCont k) {
    check_stack();
    if (node.has_rules || i == t.items.size()) {
      auto v = node_value(node, base);
      return v ? walk_value(*v, t, i, f, k) : true;
    }
    const Term& part = *t.items[i];
    auto descend = [&](const Value& key) -> bool {
      const Value* bchild = base ? index(*base, key) : nullptr;
      if (key.is(Kind::string)) {
        auto it = node.children.find(key.as_string());
        if (it != node.children.end()) return walk_data(*it->second, bchild, t, i + 1, f, k);
      }
      return bchild ? walk_value(*bchild, t, i + 1, f, k) : true;
    };
    if (part.single) {
      auto key = eval_single(part, f);
      return key ? descend(*key) : true;
    }
    if (part.kind == TermKind::var && !part.wildcard && f.is_bound(part.slot)) return descend(f.get(part.slot));
    if (!has_unbound(part, f)) return eval_term(part, f, [&](const Value& key) { return descend(key); });
    // Enumerate this level: the rules below it and the base document's keys.
    std::set<std::string> names;
    for (const auto& [name, child] : node.children) names.insert(name);
    if (base && base->is(Kind::object)) {
      for (const auto& [key, val] : base->entries()) {
        if (key.is(Kind::string)) names.insert(key.as_string());
      }
    }
    for (const auto& name : names) {
      step();
      Value key = Value::string(name);
      bool r;
      if (part.kind == TermKind::var) {
        std::size_t m = f.mark();
        if (!part.wildcard) f.bind(part.slot, key);
        r = descend(key);
        f.undo(m);
      } else {
        r = unify_value(part, key, f, [&] { return descend(key); });
      }
      if (!r) return false;
    }
    return true;
  }

  std::optional<Value> walk_plain(const Value& v, const std::vector<std::string>& path, std::size_t i) {
    const Value* cur = &v;
    for (; i < path.size(); ++i) {
      cur = index(*cur, Value::string(path[i]));
      if (!cur) return std::nullopt;
    }
    return *cur;
  }

  // ---- rules ----
  std::optional<Value> node_value(const Node& node, const Value* base) {
    auto id = static_cast<std::size_t>(node.id);
    if (state_[id] == 2) return cache_[id];
    if (state_[id] == 1) throw error("rego_recursion_error", "rule " + node.path + " depends on itself", Location{});
    check_stack();
    step();
    state_[id] = 1;
    std::optional<Value> v;
    if (node.has_rules) {
      switch (node.kind) {
        case RuleKind::complete: v = eval_complete(node); break;
        case RuleKind::partial_set: v = eval_partial_set(node); break;
        case RuleKind::partial_object: v = eval_partial_object(node); break;
        case RuleKind::function: break;
      }
    } else {
      Entries es;
      if (base && base->is(Kind::object)) es = base->entries();
      for (const auto& [name, child] : node.children) {
        Value key = Value::string(name);
        auto cv = node_value(*child, base ? index(*base, key) : nullptr);
        if (cv) es.emplace_back(std::move(key), std::move(*cv));
      }
      v = checked(Value::object(std::move(es)));
    }
    state_[id] = 2;
    cache_[id] = v;
    return v;
  }

  void eval_branches(const Rule& r, Frame& f, ValueCont collect) {
    for (const Branch& br : r.branches) {
      bool found = false;
      auto done = [&] {
        return eval_term(*br.value, f, [&](const Value& v) {
          found = true;
          return collect(v);
        });
      };
      if (br.body) {
        eval_body(*br.body, 0, f, done);
      } else {
        done();
      }
      if (found) break;
    }
  }

  std::optional<Value> eval_complete(const Node& node) {
    std::optional<Value> result;
    for (const Rule* r : node.rules) {
      RuleScope scope(*this, r);
      Frame f(r->frame_size);
      eval_branches(*r, f, [&](const Value& v) {
        if (!result) {
          result = v;
        } else if (*result != v) {
          throw error("eval_conflict_error", "rule " + node.path + " produced conflicting values", r->loc);
        }
        return true;
      });
    }
    if (!result && node.default_rule) result = eval_default(node);
    return result;
  }

  std::optional<Value> eval_default(const Node& node) {
    const Rule* r = node.default_rule;
    RuleScope scope(*this, r);
    Frame f(r->frame_size);
    std::optional<Value> result;
    eval_branches(*r, f, [&](const Value& v) {
      if (!result) {
        result = v;
      } else if (*result != v) {
        throw error("eval_conflict_error", "rule " + node.path + " produced conflicting values", r->loc);
      }
      return true;
    });
    return result;
  }

  std::optional<Value> eval_partial_set(const Node& node) {
    std::vector<Value> items;
    std::uint64_t weight = 0;
    for (const Rule* r : node.rules) {
      RuleScope scope(*this, r);
      Frame f(r->frame_size);
      auto done = [&] {
        return eval_term(*r->key, f, [&](const Value& v) {
          weight += v.weight();
          if (weight > lim_.max_value_weight) throw limit("value exceeds the evaluation's size limit");
          items.push_back(v);
          return true;
        });
      };
      if (r->branches[0].body) {
        eval_body(*r->branches[0].body, 0, f, done);
      } else {
        done();
      }
    }
    return Value::set(std::move(items));
  }

  std::optional<Value> eval_partial_object(const Node& node) {
    ObjectBuilder ob;
    std::uint64_t weight = 0;
    Location loc;
    for (const Rule* r : node.rules) {
      RuleScope scope(*this, r);
      Frame f(r->frame_size);
      loc = r->loc;
      auto done = [&] {
        return eval_term(*r->key, f, [&](const Value& key) {
          return eval_term(*r->branches[0].value, f, [&](const Value& val) {
            weight += key.weight() + val.weight();
            if (weight > lim_.max_value_weight) throw limit("value exceeds the evaluation's size limit");
            ob.add(key, val);
            return true;
          });
        });
      };
      if (r->branches[0].body) {
        eval_body(*r->branches[0].body, 0, f, done);
      } else {
        done();
      }
    }
    for (const auto& [name, child] : node.children) {
      auto cv = node_value(*child, nullptr);
      if (cv) ob.add(Value::string(name), std::move(*cv));
    }
    auto v = ob.finish();
    if (!v) {
      RuleScope scope(*this, node.rules.empty() ? nullptr : node.rules.front());
      throw error("eval_conflict_error", "object keys must be unique", loc);
    }
    return v;
  }

  std::optional<Value> call_function(const Node& node, const std::vector<Value>& args) {
    check_stack();
    step();
    auto id = static_cast<std::size_t>(node.id);
    if (state_[id] == 1) throw error("rego_recursion_error", "function " + node.path + " calls itself", Location{});
    state_[id] = 1;
    std::optional<Value> result;
    auto collect = [&](const Rule* r) {
      return [this, &result, &node, r](const Value& v) {
        if (!result) {
          result = v;
        } else if (*result != v) {
          throw error("eval_conflict_error", "function " + node.path + " produced conflicting values for the same inputs",
                      r->loc);
        }
        return true;
      };
    };
    for (const Rule* r : node.rules) {
      RuleScope scope(*this, r);
      Frame f(r->frame_size);
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = unify_value_det(*r->args[i], args[i], f);
      if (!ok) continue;
      auto c = collect(r);
      eval_branches(*r, f, c);
    }
    if (!result && node.default_rule) {
      const Rule* r = node.default_rule;
      RuleScope scope(*this, r);
      Frame f(r->frame_size);
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = unify_value_det(*r->args[i], args[i], f);
      if (ok) {
        auto c = collect(r);
        eval_branches(*r, f, c);
      }
    }
    state_[id] = 0;
    return result;
  }

  std::optional<Value> invoke(const Term& call, const std::vector<Value>& args) {
    if (call.function) return call_function(*call.function, args);
    step();
    bctx_.precompiled = call.regex.get();
    try {
      auto v = call.builtin->fn(bctx_, args.data());
      bctx_.precompiled = nullptr;
      if (v) checked(*v);
      return v;
    } catch (const BuiltinError& e) {
      bctx_.precompiled = nullptr;
      if (lim_.strict_builtin_errors) throw error(e.code, std::string(call.builtin->name) + ": " + e.message, call.loc);
      return std::nullopt;
    } catch (const LimitError& e) {
      bctx_.precompiled = nullptr;
      throw limit(e.message);
    }
  }

  const Program& prog_;
  const Value* input_;
  EvalLimits lim_;
  std::uintptr_t stack_base_;
  std::uint64_t steps_ = 0;
  std::vector<std::uint8_t> state_;
  std::vector<std::optional<Value>> cache_;
  BuiltinContext bctx_;
  const Rule* rule_ = nullptr;
};

}  // namespace

std::optional<Value> evaluate_path(const Program& program, const std::vector<std::string>& path, const Value* input,
                                   const EvalLimits& limits) {
  Evaluator ev(program, input, limits);
  return ev.document(path);
}

}  // namespace kiv::rego
