#include "sdk/core/retry_body.hpp"

#include "sdk/core/json/reader.hpp"

namespace corvinthal::retry {

std::optional<std::string> read_error_body_code(std::string_view body) {
  auto parsed = json::parse(body, json::Mode::Strict);
  if (!parsed.ok()) return std::nullopt;
  const json::Value& v = *parsed;
  const json::Value* code = nullptr;
  if (v.is_object()) {
    code = v.find("code");
  } else if (v.is_array() && v.as_array().size() == 1) {
    // A record also reads from the array of its field values.
    code = &v.as_array()[0];
  }
  if (!code || !code->is_string()) return std::nullopt;
  return code->as_string();
}

}  // namespace corvinthal::retry
