#include "kiv/contract/session_inputs.hpp"

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {

const RecordDesc& GetSessionInput::describe() {
  static const RecordDesc d =
      RecordBuilder<GetSessionInput>("GetSessionInput")
          .dflt<&GetSessionInput::session>(
              "session", {.doc = "Optional public label. When omitted, inspect the caller's attached implicit session.",
                          .schema = string_schema,
                          .omit_default = true})
          .build();
  return d;
}

const RecordDesc& ListSessionsInput::describe() {
  static const RecordDesc d =
      RecordBuilder<ListSessionsInput>("ListSessionsInput")
          .dflt<&ListSessionsInput::limit>(
              "limit", {.doc = "Maximum number of content-free summaries to return (default 50, max 100). Ordinary "
                               "agent transports are scoped to their own lease.",
                        .omit_default = true})
          .dflt<&ListSessionsInput::cursor>("cursor", {.doc = "Opaque continuation cursor returned by a previous call.",
                                                       .schema = string_schema,
                                                       .omit_default = true})
          .build();
  return d;
}

const RecordDesc& EndSessionInput::describe() {
  static const RecordDesc d =
      RecordBuilder<EndSessionInput>("EndSessionInput")
          .dflt<&EndSessionInput::session>(
              "session",
              {.doc = "Optional public label to end. When omitted, end the caller's attached implicit session.",
               .schema = string_schema,
               .omit_default = true})
          .build();
  return d;
}

}  // namespace kiv::contract
