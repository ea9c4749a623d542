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

}  // namespace corvinthal::document_ai
