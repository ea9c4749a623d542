/*
 * Builds the single-file form body as one string, with a boundary made from random bytes.
 */
#include "sdk/document_ai/multipart.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace corvinthal::document_ai {

std::string multipart_boundary() {
  std::array<std::uint64_t, 4> words{};
  // RAND_bytes fills all 32 bytes; only if it reports failure are the four words built from
  // std::random_device, two draws per word.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()), sizeof words) != 1) {
    std::random_device rd;
    for (auto& w : words) w = (std::uint64_t(rd()) << 32) | rd();
  }
  // {:016x} pads each word with leading zeros, so the boundary length stays fixed even when a word
  // is small.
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

MultipartForm encode_file_form(std::string_view boundary, std::string_view field_name,
                               std::string_view file_name, std::string_view content) {
  MultipartForm form;
  form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  // The field name goes through the same escaping as the file name.
  std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n\r\n",
                                 boundary, escape_form_file_name(field_name), escape_form_file_name(file_name));
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  // Reserved once, since head, content and tail are appended in that order.
  form.body.reserve(head.size() + content.size() + tail.size());
  form.body += head;
  form.body += content;
  form.body += tail;
  return form;
}

}  // namespace corvinthal::document_ai
