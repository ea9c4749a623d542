#pragma once
// The results of the document parsing client as they cross to Python: an
// answer of any status with its headers and body text, and one event of a
// parse job's stream.

#include <cstdint>
#include <map>
#include <string>

#include "sdk/core/json/json.hpp"

namespace corvinthal::document_ai {

struct DocumentAiResponse {
  std::uint16_t status_code = 0;
  // Lower-case names; of a repeated header the last acceptable value.
  std::map<std::string, std::string> headers;
  // The body as UTF-8, invalid sequences replaced by U+FFFD.
  std::string body;

  static const json::RecordInfo& json_record();
  bool operator==(const DocumentAiResponse&) const = default;
};

struct DocumentAiParseEvent {
  std::string event;  // "message" when the stream named no type
  std::string data;

  static const json::RecordInfo& json_record();
  bool operator==(const DocumentAiParseEvent&) const = default;
};

}  // namespace corvinthal::document_ai
