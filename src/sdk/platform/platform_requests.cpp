#include "sdk/platform/platform_requests.hpp"

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/path_values.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::platform {

SdkResult<std::string> namespace_path(std::string_view namespace_name) {
  CVT_TRY_ASSIGN(std::string segment, url::path_value("namespace", namespace_name));
  return "/v1/namespaces/" + segment;
}

SdkResult<void> check_build_service_path(const ApiClient& api, std::string_view build_service_path) {
  // The origin as the engine judges it when it decides where credentials
  // may go (the authority after its last "@"), so both agree on the host.
  const std::string& base = api.base_url();
  std::string joined;
  joined.reserve(base.size() + build_service_path.size());
  joined += base;
  joined += build_service_path;
  if (url::origin(joined) != url::origin(base))
    return fail(SdkError::client(fmt::format(
        "build_service_path \"{}\" would leave the platform API's origin", build_service_path)));
  return {};
}

SdkResult<std::string> build_service_prefix(const ApiClient& api, std::string_view build_service_path) {
  const std::size_t end = build_service_path.find_last_not_of('/');
  std::string_view trimmed = build_service_path.substr(0, end == std::string_view::npos ? 0 : end + 1);
  CVT_TRY(check_build_service_path(api, trimmed));
  return std::string(trimmed);
}

asio::awaitable<SdkResult<std::string>> send_for_text(const ApiClient& api, RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Request request, builder.build());
  CVT_CO_TRY_ASSIGN(Response response, co_await api.send(std::move(request)));
  CVT_CO_TRY_ASSIGN(std::string body, co_await response.bytes());
  co_return utf8::lossy(body);
}

asio::awaitable<SdkResult<void>> send_and_drop(const ApiClient& api, RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Request request, builder.build());
  CVT_CO_TRY(co_await api.send(std::move(request)));
  co_return SdkResult<void>();
}

}  // namespace corvinthal::platform
