#pragma once
// multipart/form-data bodies (RFC 7578), encoded whole so that they go out
// with their exact Content-Length. Parts keep the order in which they are
// added; a part carries only its Content-Disposition and, when given, its
// Content-Type.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvinthal {

// Four random 64-bit numbers from the operating system's entropy source,
// each as 16 lower-case hex digits, joined by "-" (67 characters).
std::string multipart_boundary();

// A part or file name as it may stand inside a quoted parameter: '"', CR
// and LF become %22, %0D and %0A, so that no name can end the parameter or
// start a header line of its own. Everything else stays as it is.
std::string escape_form_file_name(std::string_view file_name);

class MultipartForm {
 public:
  // On a fresh random boundary.
  MultipartForm();
  explicit MultipartForm(std::string boundary);

  // A plain text field: no file name, no Content-Type.
  MultipartForm& text(std::string_view name, std::string_view value);
  // A part with an optional file name and an optional Content-Type (the
  // caller checks that one is a valid header value).
  MultipartForm& part(std::string_view name, std::string_view content,
                      std::optional<std::string_view> file_name = std::nullopt,
                      std::optional<std::string_view> content_type = std::nullopt);
  // Room for `bytes` more of content, so that large parts are copied once.
  MultipartForm& reserve(std::size_t bytes);

  // "multipart/form-data; boundary={boundary}"
  std::string content_type() const;
  // The body with its closing delimiter; the form is spent afterwards.
  std::string finish() &&;

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace corvinthal
