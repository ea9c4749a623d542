#pragma once
// A multipart/form-data body (RFC 7578) with one file part, encoded whole
// so that it goes out with its exact Content-Length.

#include <string>
#include <string_view>

namespace corvinthal::document_ai {

// Four random 64-bit numbers from the operating system's entropy source,
// each as 16 lower-case hex digits, joined by "-" (67 characters).
std::string multipart_boundary();

// The file name as it may stand inside the quoted filename parameter: '"',
// CR and LF become %22, %0D and %0A, so that no name can end the parameter
// or start a header line of its own. Everything else stays as it is.
std::string escape_form_file_name(std::string_view file_name);

struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary={boundary}"
  std::string body;
};

// One part named `field_name` carrying `content` as the file `file_name`;
// the part has no Content-Type and no other headers.
MultipartForm encode_file_form(std::string_view boundary, std::string_view field_name,
                               std::string_view file_name, std::string_view content);

}  // namespace corvinthal::document_ai
