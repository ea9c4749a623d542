#pragma once
// multipart/form-data bodies (RFC 7578), encoded whole so that they go out
// with their exact Content-Length.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvinthal {

// Four random 64-bit numbers from the operating system's entropy source,
// each as 16 lower-case hex digits, joined by "-" (67 characters): long
// and random enough that no content carries it by chance.
std::string multipart_boundary();

// A field or file name as it may stand inside a quoted parameter: '"', CR
// and LF become %22, %0D and %0A, so that no name can end the parameter or
// start a header line of its own. Everything else stays as it is.
std::string escape_form_file_name(std::string_view file_name);

struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary={boundary}"
  std::string body;
};

// One part: a Content-Disposition naming the field (and the file, when
// given), then Content-Type when given. The content is copied into the body.
struct FormPart {
  std::string_view name;
  std::optional<std::string_view> file_name;
  std::optional<std::string_view> content_type;
  std::string_view content;
};

MultipartForm encode_form(std::string_view boundary, const std::vector<FormPart>& parts);

// One part named `field_name` carrying `content` as the file `file_name`;
// the part has no Content-Type and no other headers.
MultipartForm encode_file_form(std::string_view boundary, std::string_view field_name,
                               std::string_view file_name, std::string_view content);

}  // namespace corvinthal
