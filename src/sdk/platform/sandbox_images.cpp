/*
 * Deletes one sandbox image by building its path from two checked segments and sending a DELETE,
 * whose answer is discarded.
 */
#include "sdk/platform/sandbox_images.hpp"

#include "sdk/core/http/url.hpp"
#include "sdk/platform/platform_requests.hpp"

namespace corvinthal::platform {

asio::awaitable<SdkResult<void>> delete_sandbox_image(const ApiClient& api, std::string_view namespace_name,
                                                      std::string_view image_name) {
  CVT_CO_TRY_ASSIGN(std::string path, namespace_path(namespace_name));
  // The image name is checked as a single path segment before any request is sent.
  CVT_CO_TRY_ASSIGN(std::string name, url::path_segment("image_name", image_name));
  co_return co_await send_and_drop(api, api.request(Method::Delete, path + "/sandbox-images/" + name));
}

}  // namespace corvinthal::platform
