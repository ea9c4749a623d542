/*
 * Turns build-service operations into requests on the platform API. Each operation resolves the
 * caller's service path to a checked prefix through build_service_prefix, appends the build route,
 * and hands the request to send_for_text or send_and_drop. build_path is the step shared by
 * operations on one build, so an id that cannot be a single segment fails before anything is sent.
 */
#include "sdk/platform/build_service.hpp"

#include "sdk/core/http/multipart.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/platform/platform_requests.hpp"

namespace corvinthal::platform {

// Fails with the first error of either step; e.g. prefix "/svc" and id "b1" give "/svc/builds/b1".
SdkResult<std::string> build_path(const ApiClient& api, std::string_view build_service_path,
                                  std::string_view build_id) {
  CVT_TRY_ASSIGN(std::string path, build_service_prefix(api, build_service_path));
  // The id goes through url::path_segment under the name "build_id", so a refused id stops the
  // call before a request is built.
  CVT_TRY_ASSIGN(std::string id, url::path_segment("build_id", build_id));
  path += "/builds/";
  path += id;
  return path;
}

asio::awaitable<SdkResult<std::string>> start_image_build(const ApiClient& api,
                                                          std::string_view build_service_path,
                                                          const ImageBuildSubmission& build) {
  CVT_CO_TRY_ASSIGN(std::string path, build_service_prefix(api, build_service_path));
  // Text parts set only a name and a value; the context part below also names the file
  // "context.tar.gz".
  auto text = [](std::string_view name, std::string_view value) {
    return FormPart{name, std::nullopt, std::nullopt, value};
  };
  // The Content-Type header is taken from the encoded form, so it names the same boundary that the
  // body uses.
  MultipartForm form = encode_form(multipart_boundary(),
                                   {text("graph_name", build.graph_name), text("graph_version", build.graph_version),
                                    text("graph_function_name", build.graph_function_name),
                                    text("image_name", build.image_name), text("image_id", build.image_id),
                                    FormPart{"context", "context.tar.gz", std::nullopt, build.context_tar_gz}});
  RequestBuilder builder = api.request(Method::Put, path + "/builds");
  builder.header("Content-Type", form.content_type).body(std::move(form.body));
  co_return co_await send_for_text(api, std::move(builder));
}

asio::awaitable<SdkResult<std::string>> build_info(const ApiClient& api, std::string_view build_service_path,
                                                   std::string_view build_id) {
  // A bad prefix or id fails here, before anything is sent.
  CVT_CO_TRY_ASSIGN(std::string path, build_path(api, build_service_path, build_id));
  co_return co_await send_for_text(api, api.request(Method::Get, path));
}

asio::awaitable<SdkResult<void>> cancel_build(const ApiClient& api, std::string_view build_service_path,
                                              std::string_view build_id) {
  CVT_CO_TRY_ASSIGN(std::string path, build_path(api, build_service_path, build_id));
  // POST with no body; a success answer is discarded, so only the outcome of the send matters.
  co_return co_await send_and_drop(api, api.request(Method::Post, path + "/cancel"));
}

}  // namespace corvinthal::platform
