#include "sdk/artifact_storage/json_body.hpp"

#include <fmt/format.h>

namespace corvinthal::artifact_storage {

SdkError bad_response_body(std::string_view why) {
  return SdkError::client(fmt::format("bad response body: {}", why));
}

asio::awaitable<SdkError> status_error(Response& response) {
  const std::uint16_t status = response.status();
  co_return SdkError::status(status, co_await read_error_body(response));
}

}  // namespace corvinthal::artifact_storage
