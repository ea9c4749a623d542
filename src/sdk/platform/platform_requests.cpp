/*
 * Holds the request steps shared by the platform services. Paths are built from checked segments,
 * and a request is finished in one of two ways; both build the request first, so a builder error
 * fails before anything is sent.
 */
#include "sdk/platform/platform_requests.hpp"

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/platform/service_path.hpp"

namespace corvinthal::platform {

SdkResult<std::string> namespace_path(std::string_view namespace_name) {
  CVT_TRY_ASSIGN(std::string segment, url::path_segment("namespace", namespace_name));
  return "/v1/namespaces/" + segment;
}

// Trailing slashes are trimmed before the origin check, so "/svc/" and "/svc" give the same
// prefix.
SdkResult<std::string> build_service_prefix(const ApiClient& api, std::string_view build_service_path) {
  return same_origin_path(api, trim_trailing_slashes(build_service_path));
}

asio::awaitable<SdkResult<std::string>> send_for_text(const ApiClient& api, RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Request request, builder.build());
  CVT_CO_TRY_ASSIGN(Response response, co_await api.send(std::move(request)));
  CVT_CO_TRY_ASSIGN(std::string body, co_await response.bytes());
  // Invalid UTF-8 in the body is replaced rather than refused.
  co_return utf8::lossy(body);
}

asio::awaitable<SdkResult<void>> send_and_drop(const ApiClient& api, RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Request request, builder.build());
  // Only the send's error is kept; the response body is never read.
  CVT_CO_TRY(co_await api.send(std::move(request)));
  co_return SdkResult<void>();
}

}  // namespace corvinthal::platform
