#pragma once
// Steps shared by the platform services: the namespace prefix of their
// paths, the build-service prefix that a caller chooses, and the two ways
// an answer is taken (its body as text, or dropped unread).
//
// Operations take their inputs by reference: the caller keeps them alive
// until the awaitable it got has completed (the binding's attempt does).

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// "/v1/namespaces/{namespace}" with the namespace as one segment; an empty
// namespace, "." and ".." are refused (SdkError::Client), since the path
// would then name another namespace or none.
SdkResult<std::string> namespace_path(std::string_view namespace_name);

// A caller-chosen path on the platform API below which a build service
// lies, with every trailing "/" removed; one that would move the request
// off the API URL's origin is refused (same_origin_path).
SdkResult<std::string> build_service_prefix(const ApiClient& api, std::string_view build_service_path);

// Sends with ApiClient::send and reads the whole body as UTF-8 text,
// invalid sequences replaced by U+FFFD.
asio::awaitable<SdkResult<std::string>> send_for_text(const ApiClient& api, RequestBuilder builder);
// Sends with ApiClient::send; a success answer is dropped unread.
asio::awaitable<SdkResult<void>> send_and_drop(const ApiClient& api, RequestBuilder builder);

}  // namespace corvinthal::platform
