// JSON Schema generation passes shared by every contract record.
#pragma once

#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

// The generator settings of every published contract schema: sub-schemas
// inline, no "$schema".
SchemaSettings contract_schema_settings();
// The settings that keep named definitions under "$defs" and name the
// draft 2020-12 meta-schema.
SchemaSettings referenced_schema_settings();

// Removes "format" words "uint32", "uint64" and "double" from a schema and
// its sub-schemas (the removed key's place goes to the object's last key).
void drop_numeric_format(Json& schema);

// Puts every schema object's keywords in the published order: "$id",
// "$schema", "title", "description", "type", "format", "properties", the
// others as generated, then "$defs" and "definitions".
void order_schema_keys(Json& schema);

// The input pass: titles and null defaults removed, a type list reduced to
// its one non-null type, "const" written as a one-word "enum", object
// schemas completed with "properties", "required" and
// "additionalProperties". Returns an error text for a schema that breaks
// these rules (a defective record, never run-time input).
std::optional<std::string> normalize_input_schema(Json& schema);

// The output pass: "title" and "description" removed everywhere (property
// names are never touched).
void strip_schema_annotations(Json& schema);

}  // namespace kiv::contract
