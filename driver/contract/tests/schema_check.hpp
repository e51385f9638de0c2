// Test helper: checks a JSON value against a contract schema with valijson.
//
//   Json schema = schema_of<HotkeyInput>(contract_schema_settings());
//   normalize_input_schema(schema);
//   EXPECT_TRUE(schema_accepts(schema, parse(R"({"keys":["ctrl","c"]})")));
//   EXPECT_THAT(schema_errors(schema, value), IsEmpty());   // reasons, if any
//
// The schema is read as draft 7, which covers every keyword the contract
// schemas use; "$defs" references resolve as JSON pointers and "$schema" is
// ignored. Type checks are strict: 2.0 is not an "integer".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "kiv/contract/json.hpp"

namespace kiv::contract {

// The reasons `schema` refuses `value` ("<path>: <reason>"), empty when it
// accepts it. A schema valijson cannot parse throws, which fails the test.
inline std::vector<std::string> schema_errors(const Json& schema, const Json& value) {
  // valijson's adapter takes the unordered json type.
  const nlohmann::json plain_schema = nlohmann::json::parse(to_text(schema));
  const nlohmann::json plain_value = nlohmann::json::parse(to_text(value));
  valijson::Schema parsed;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::NlohmannJsonAdapter schema_adapter(plain_schema);
  parser.populateSchema(schema_adapter, parsed);

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter value_adapter(plain_value);
  std::vector<std::string> out;
  if (validator.validate(parsed, value_adapter, &results)) return out;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    std::string path;
    for (const auto& part : error.context) path += part;
    out.push_back(path + ": " + error.description);
  }
  if (out.empty()) out.emplace_back("refused without a reason");
  return out;
}

inline bool schema_accepts(const Json& schema, const Json& value) { return schema_errors(schema, value).empty(); }

}  // namespace kiv::contract
