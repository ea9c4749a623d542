#include "sdk/core/http/multipart.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace corvinthal {

std::string multipart_boundary() {
  std::array<std::uint64_t, 4> words{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()), sizeof words) != 1) {
    std::random_device rd;
    for (auto& w : words) w = (std::uint64_t(rd()) << 32) | rd();
  }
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

MultipartForm::MultipartForm() : MultipartForm(multipart_boundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartForm& MultipartForm::text(std::string_view name, std::string_view value) {
  return part(name, value);
}

MultipartForm& MultipartForm::part(std::string_view name, std::string_view content,
                                   std::optional<std::string_view> file_name,
                                   std::optional<std::string_view> content_type) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += escape_form_file_name(name);
  body_ += '"';
  if (file_name) {
    body_ += "; filename=\"";
    body_ += escape_form_file_name(*file_name);
    body_ += '"';
  }
  if (content_type) {
    body_ += "\r\nContent-Type: ";
    body_ += *content_type;
  }
  body_ += "\r\n\r\n";
  body_ += content;
  body_ += "\r\n";
  return *this;
}

MultipartForm& MultipartForm::reserve(std::size_t bytes) {
  body_.reserve(body_.size() + bytes + 256);
  return *this;
}

std::string MultipartForm::content_type() const {
  return fmt::format("multipart/form-data; boundary={}", boundary_);
}

std::string MultipartForm::finish() && {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

}  // namespace corvinthal
