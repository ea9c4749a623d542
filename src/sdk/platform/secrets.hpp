#pragma once
// The secrets of a namespace, as one page of items reduced to their id,
// name and creation time. The platform answers with the whole array; the
// page is cut here, and the answer's cursors are always null.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// GET /v1/namespaces/{ns}/secrets, written by secrets_page_json. An answer
// that is not one JSON array fails as the HTTP client's decode failure
// ("error decoding response body").
asio::awaitable<SdkResult<std::string>> list_secrets_json(const ApiClient& api, std::string_view namespace_name,
                                                          std::int32_t page_size);

// {"items":[{"createdAt","id","name"}...],"pagination":{"next":null,
// "prev":null,"total":N}} from the answer's elements: the first
// max(page_size, 0) of them, "id" and "name" copied (null when absent or
// when the element is no object), "createdAt" from "created_at_ms" (0 when
// it is not an integer in the signed 64-bit range). Keys in byte order.
std::string secrets_page_json(const json::Array& answer, std::int32_t page_size);

// The instant `ms` milliseconds from the Unix epoch as RFC 3339 in UTC:
// "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00", the milliseconds only when not zero.
// Years outside 0-9999 carry a sign and at least four digits; outside
// -262143..262142 the result is the decimal millisecond count instead.
std::string rfc3339_from_millis(std::int64_t ms);

}  // namespace corvinthal::platform
