#include "sdk/document_ai/records.hpp"

namespace corvinthal::document_ai {

const json::RecordInfo& DocumentAiResponse::json_record() {
  static const json::RecordInfo& info = json::record<DocumentAiResponse>("struct DocumentAiResponse")
                                           .field<&DocumentAiResponse::status_code>("status_code")
                                           .field<&DocumentAiResponse::headers>("headers")
                                           .field<&DocumentAiResponse::body>("body")
                                           .build();
  return info;
}

const json::RecordInfo& DocumentAiParseEvent::json_record() {
  static const json::RecordInfo& info = json::record<DocumentAiParseEvent>("struct DocumentAiParseEvent")
                                           .field<&DocumentAiParseEvent::event>("event")
                                           .field<&DocumentAiParseEvent::data>("data")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)DocumentAiResponse::json_record();
  (void)DocumentAiParseEvent::json_record();
});

}  // namespace corvinthal::document_ai
