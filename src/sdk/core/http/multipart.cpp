/*
 * Builds multipart/form-data bodies as one string. multipart_boundary fills 32 bytes with random
 * data and prints them as four hex words. encode_form writes, for each part, the delimiter, the
 * headers, a blank line and the content, then the closing delimiter; encode_file_form is the
 * single-part case. Field and file names both pass through escape_form_file_name.
 */
#include "sdk/core/http/multipart.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "sdk/core/random_ids.hpp"

namespace corvinthal {

std::string multipart_boundary() {
  std::array<std::uint64_t, 4> words{};
  fill_random({reinterpret_cast<std::uint8_t*>(words.data()), sizeof words});
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", words[0], words[1], words[2], words[3]);
}

std::string escape_form_file_name(std::string_view file_name) {
  std::string out;
  out.reserve(file_name.size());
  for (char c : file_name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

MultipartForm encode_form(std::string_view boundary, const std::vector<FormPart>& parts) {
  MultipartForm form;
  form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  // Only a reservation, so a low guess just means regrowth: 8 covers the closing line's "--", "--"
  // and CRLF, and 128 per part covers the fixed header text.
  std::size_t size = boundary.size() + 8;
  for (const FormPart& p : parts) size += p.content.size() + p.name.size() + boundary.size() + 128;
  form.body.reserve(size);
  auto out = std::back_inserter(form.body);
  for (const FormPart& p : parts) {
    fmt::format_to(out, "--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary,
                   escape_form_file_name(p.name));
    if (p.file_name) fmt::format_to(out, "; filename=\"{}\"", escape_form_file_name(*p.file_name));
    form.body += "\r\n";
    if (p.content_type) fmt::format_to(out, "Content-Type: {}\r\n", *p.content_type);
    // This blank line ends the part's headers and is written even when there is no Content-Type.
    form.body += "\r\n";
    form.body += p.content;
    form.body += "\r\n";
  }
  // With a 67-character boundary the closing line is 73 bytes, within the 75 reserved for it.
  fmt::format_to(out, "--{}--\r\n", boundary);
  return form;
}

MultipartForm encode_file_form(std::string_view boundary, std::string_view field_name,
                               std::string_view file_name, std::string_view content) {
  // No content type, so the part carries only its Content-Disposition.
  return encode_form(boundary, {FormPart{field_name, file_name, std::nullopt, content}});
}

}  // namespace corvinthal
