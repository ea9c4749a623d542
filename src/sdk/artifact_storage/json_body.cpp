/*
 * Builds and recognises the client error for an unusable response body, which is marked only by
 * its message prefix, and turns a failed answer into a status error carrying its code and body
 * text.
 */
#include "sdk/artifact_storage/json_body.hpp"

#include <fmt/format.h>

namespace corvinthal::artifact_storage {

namespace {
constexpr std::string_view kBadBody = "bad response body: ";
}

SdkError bad_response_body(std::string_view why) { return SdkError::client(fmt::format("{}{}", kBadBody, why)); }

bool is_bad_response_body(const SdkError& e) {
  // Any client error whose message starts with the same prefix also counts.
  return e.variant() == SdkError::Variant::Client && e.message().starts_with(kBadBody);
}

asio::awaitable<SdkError> status_error(Response& response) {
  const std::uint16_t status = response.status();
  co_return SdkError::status(status, co_await read_error_body(response));
}

}  // namespace corvinthal::artifact_storage
