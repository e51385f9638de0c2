#include "kiv/contract/schema.hpp"

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

// Maps whose keys are property or definition names and whose values are
// schemas.
bool is_name_map(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "dependentSchemas" || key == "$defs" ||
         key == "definitions";
}

// Keywords whose values are plain data, never schemas.
bool is_plain_value(std::string_view key) {
  return key == "default" || key == "examples" || key.substr(0, 2) == "x-" || key == "enum" || key == "const" ||
         key == "required";
}

}  // namespace

SchemaSettings contract_schema_settings() { return SchemaSettings{.inline_subschemas = true, .meta_schema = false}; }
SchemaSettings referenced_schema_settings() { return SchemaSettings{.inline_subschemas = false, .meta_schema = true}; }

SchemaGen::SchemaGen(SchemaSettings settings) : settings_(settings), defs_(std::make_unique<Json>(Json::object())) {}
SchemaGen::~SchemaGen() = default;
bool SchemaGen::has_defs() const { return !defs_->empty(); }
void SchemaGen::set_pending(const std::string& name, bool on) {
  if (on) pending_.insert(name);
  else pending_.erase(name);
}

void set_description(Json& schema, const char* doc) {
  if (!doc || !schema.is_object()) return;
  schema["description"] = doc;
}

void make_nullable(Json& s) {
  if (s.is_boolean()) {
    if (!s.get<bool>()) s = Json{{"type", "null"}};
    return;
  }
  if (!s.is_object()) return;
  auto admits_null = [](const Json& alt) {
    if (!alt.is_object()) return false;
    auto t = alt.find("type");
    if (t == alt.end()) return false;
    if (t->is_string()) return *t == "null";
    if (t->is_array())
      for (const auto& x : *t)
        if (x == "null") return true;
    return false;
  };
  if (s.size() == 1 && s.contains("anyOf") && s["anyOf"].is_array()) {
    for (const auto& alt : s["anyOf"])
      if (admits_null(alt)) return;
  }
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (s.contains(k)) {
      s = Json{{"anyOf", Json::array({std::move(s), Json{{"type", "null"}}})}};
      return;
    }
  }
  if (auto t = s.find("type"); t != s.end()) {
    if (t->is_string() && *t != "null") {
      *t = Json::array({*t, "null"});
    } else if (t->is_array()) {
      bool has = false;
      for (const auto& x : *t) has = has || x == "null";
      if (!has) t->push_back("null");
    }
  }
  if (auto c = s.find("const"); c != s.end()) {
    if (!c->is_null()) {
      Json value = *c;
      swap_remove(s, "const");
      s["enum"] = Json::array({value, nullptr});
    }
  } else if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    bool has = false;
    for (const auto& x : *e) has = has || x.is_null();
    if (!has) e->push_back(nullptr);
  }
}

Json enum_field_schema(const EnumDesc& desc, SchemaGen& g) {
  auto build = [&] {
    Json s;
    if (desc.schema) {
      s = desc.schema(g);
    } else {
      s = Json{{"type", "string"}, {"enum", Json::array()}};
      for (auto w : desc.words) s["enum"].push_back(std::string(w));
    }
    set_description(s, desc.doc);
    return s;
  };
  if (g.settings().inline_subschemas) return build();
  if (!g.defs().contains(desc.name)) g.defs()[desc.name] = build();
  return Json{{"$ref", std::string("#/$defs/") + desc.name}};
}

Json RecordDesc::object_schema(SchemaGen& gen) const {
  Json s{{"type", "object"}};
  if (deny_unknown) s["additionalProperties"] = false;
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : fields) {
    Json fs = f.helper ? f.helper(gen) : f.type_schema(gen);
    set_description(fs, f.doc);
    if (f.presence == Presence::defaulted && !f.omit_default && fs.is_object()) f.default_value(fs["default"]);
    props[f.key] = std::move(fs);
    if (f.presence != Presence::defaulted) required.push_back(f.key);
  }
  if (!fields.empty()) s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  set_description(s, doc);
  return s;
}

Json RecordDesc::field_schema(SchemaGen& gen) const {
  Json ref{{"$ref", "#/$defs/" + name}};
  if (!gen.settings().inline_subschemas) {
    if (!gen.defs().contains(name)) {
      gen.defs()[name] = nullptr;  // reserved: a reference to itself finds it
      Json s = object_schema(gen);
      gen.defs()[name] = std::move(s);
    }
    return ref;
  }
  if (gen.is_pending(name)) {
    gen.want_definition(name);
    return ref;
  }
  gen.set_pending(name, true);
  Json s = object_schema(gen);
  gen.set_pending(name, false);
  if (gen.is_wanted(name) && !gen.defs().contains(name)) gen.defs()[name] = s;
  return s;
}

Json RecordDesc::root_schema(SchemaSettings settings) const {
  SchemaGen gen(settings);
  gen.set_pending(name, true);
  Json s = object_schema(gen);
  gen.set_pending(name, false);
  if (gen.is_wanted(name) && !gen.defs().contains(name)) gen.defs()[name] = s;
  if (!s.contains("title")) s["title"] = name;
  if (settings.meta_schema) s["$schema"] = kMetaSchemaUri;
  if (gen.has_defs()) s["$defs"] = gen.defs();
  drop_numeric_format(s);
  order_schema_keys(s);
  return s;
}

void drop_numeric_format(Json& s) {
  if (!s.is_object()) return;
  if (auto f = s.find("format"); f != s.end() && f->is_string()) {
    const auto& w = f->get_ref<const std::string&>();
    if (w == "uint32" || w == "uint64" || w == "double") swap_remove(s, "format");
  }
  for (const char* k : {"not", "if", "then", "else", "contains", "additionalProperties", "propertyNames", "additionalItems"})
    if (auto it = s.find(k); it != s.end()) drop_numeric_format(*it);
  for (const char* k : {"allOf", "anyOf", "oneOf", "prefixItems"})
    if (auto it = s.find(k); it != s.end() && it->is_array())
      for (auto& sub : *it) drop_numeric_format(sub);
  if (auto it = s.find("items"); it != s.end()) {
    if (it->is_array())
      for (auto& sub : *it) drop_numeric_format(sub);
    else
      drop_numeric_format(*it);
  }
  for (const char* k : {"properties", "patternProperties", "$defs", "definitions"})
    if (auto it = s.find(k); it != s.end() && it->is_object())
      for (auto& [name, sub] : it->items()) drop_numeric_format(sub);
}

void order_schema_keys(Json& s) {
  if (s.is_array()) {
    for (auto& e : s) order_schema_keys(e);
    return;
  }
  if (!s.is_object()) return;
  static const char* const kFirst[] = {"$id", "$schema", "title", "description", "type", "format", "properties"};
  static const char* const kLast[] = {"$defs", "definitions"};
  Json out = Json::object();
  auto take = [&](const std::string& k) {
    Json v = std::move(s[k]);
    if (is_name_map(k) && v.is_object()) {
      for (auto& [name, sub] : v.items()) order_schema_keys(sub);
    } else if (!is_plain_value(k)) {
      order_schema_keys(v);
    }
    out[k] = std::move(v);
  };
  for (const char* k : kFirst)
    if (s.contains(k)) take(k);
  std::vector<std::string> rest;
  for (auto& [k, v] : s.items()) {
    bool special = false;
    for (const char* f : kFirst) special = special || k == f;
    for (const char* f : kLast) special = special || k == f;
    if (!special) rest.push_back(k);
  }
  for (const auto& k : rest) take(k);
  for (const char* k : kLast)
    if (s.contains(k)) take(k);
  s = std::move(out);
}

std::optional<std::string> normalize_input_schema(Json& s) {
  if (s.is_array()) {
    for (auto& e : s)
      if (auto err = normalize_input_schema(e)) return err;
    return std::nullopt;
  }
  if (!s.is_object()) return std::nullopt;
  swap_remove(s, "title");
  if (auto d = s.find("default"); d != s.end() && d->is_null()) swap_remove(s, "default");
  if (auto t = s.find("type"); t != s.end() && t->is_array()) {
    Json kept = Json::array();
    for (const auto& x : *t)
      if (!(x.is_string() && x == "null")) kept.push_back(x);
    if (kept.size() != 1) return "exactly one non-null type, got " + to_text(*t);
    *t = kept[0];
  }
  if (auto c = s.find("const"); c != s.end()) {
    Json value = *c;
    swap_remove(s, "const");
    if (!value.is_string()) return "schema const must be a string, got " + to_text(value);
    s["type"] = "string";
    s["enum"] = Json::array({value});
  }
  if (auto t = s.find("type"); t != s.end() && *t == "object") {
    if (!s.contains("properties")) s["properties"] = Json::object();
    if (!s.contains("required")) s["required"] = Json::array();
    if (!s.contains("additionalProperties")) s["additionalProperties"] = true;
  }
  for (auto& [k, v] : s.items()) {
    // The keys of these maps are property and definition names, not
    // keywords: a property called "title" or "const" must survive. Values
    // such as defaults are data and stay as they are.
    if (is_name_map(k) && v.is_object()) {
      for (auto& [name, sub] : v.items())
        if (auto err = normalize_input_schema(sub)) return err;
    } else if (!is_plain_value(k)) {
      if (auto err = normalize_input_schema(v)) return err;
    }
  }
  return std::nullopt;
}

void strip_schema_annotations(Json& s) {
  if (s.is_array()) {
    for (auto& e : s) strip_schema_annotations(e);
    return;
  }
  if (!s.is_object()) return;
  swap_remove(s, "title");
  swap_remove(s, "description");
  for (auto& [k, v] : s.items()) {
    if ((k == "properties" || k == "patternProperties") && v.is_object()) {
      for (auto& [name, sub] : v.items()) strip_schema_annotations(sub);
    } else {
      strip_schema_annotations(v);
    }
  }
}

}  // namespace kiv::contract
