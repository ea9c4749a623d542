#include "sdk/core/http/retry_body.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::retry {

namespace {

// A failed answer's message as the retry decision reads it.
struct Body {
  std::optional<std::string> code;
  static const json::RecordInfo& json_record();
};

const json::RecordInfo& Body::json_record() {
  static const json::RecordInfo& info =
      json::record<Body>("struct Body").field<&Body::code>("code").build();
  return info;
}

}  // namespace

std::optional<std::string> read_error_body_code(std::string_view body) {
  auto parsed = json::decode<Body>(body, json::Mode::Strict);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed->code);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)Body::json_record();
});

}  // namespace corvinthal::retry
