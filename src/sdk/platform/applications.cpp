/*
 * Builds application paths under a namespace and sends one request each for listing, reading,
 * upserting and deleting applications. Listing and reading return the answer body through
 * send_for_text, while upsert and delete return no value. Before the POST, the upsert form is
 * encoded on a new multipart boundary.
 */
#include "sdk/platform/applications.hpp"

#include "sdk/core/http/multipart.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/platform/platform_requests.hpp"

namespace corvinthal::platform {

SdkResult<std::string> application_path(std::string_view namespace_name, std::string_view application_name) {
  // The namespace part comes from namespace_path, and the name is encoded as one segment, so it
  // cannot add a path level.
  CVT_TRY_ASSIGN(std::string path, namespace_path(namespace_name));
  CVT_TRY_ASSIGN(std::string name, url::path_segment("application_name", application_name));
  path += "/applications/";
  path += name;
  return path;
}

asio::awaitable<SdkResult<std::string>> list_applications(const ApiClient& api,
                                                          std::string_view namespace_name) {
  CVT_CO_TRY_ASSIGN(std::string path, namespace_path(namespace_name));
  co_return co_await send_for_text(api, api.request(Method::Get, path + "/applications"));
}

asio::awaitable<SdkResult<std::string>> application_manifest(const ApiClient& api,
                                                             std::string_view namespace_name,
                                                             std::string_view application_name) {
  CVT_CO_TRY_ASSIGN(std::string path, application_path(namespace_name, application_name));
  co_return co_await send_for_text(api, api.request(Method::Get, path));
}

asio::awaitable<SdkResult<void>> upsert_application(const ApiClient& api, std::string_view namespace_name,
                                                    const ApplicationUpload& upload) {
  CVT_CO_TRY_ASSIGN(std::string path, namespace_path(namespace_name));
  // The upgrade flag travels as the text "true" or "false", and the code's content type travels as
  // a part of its own rather than as a part header.
  MultipartForm form = encode_form(
      multipart_boundary(),
      {FormPart{"code", "code.zip", std::nullopt, upload.code_zip},
       FormPart{"code_content_type", std::nullopt, std::nullopt, "application/zip"},
       FormPart{"application", std::nullopt, std::nullopt, upload.manifest_json},
       FormPart{"upgrade_requests_to_latest_code", std::nullopt, std::nullopt,
                upload.upgrade_running_requests ? "true" : "false"}});
  RequestBuilder builder = api.request(Method::Post, path + "/applications");
  builder.header("Content-Type", form.content_type).body(std::move(form.body));
  co_return co_await send_and_drop(api, std::move(builder));
}

asio::awaitable<SdkResult<void>> delete_application(const ApiClient& api, std::string_view namespace_name,
                                                    std::string_view application_name) {
  CVT_CO_TRY_ASSIGN(std::string path, application_path(namespace_name, application_name));
  // Delete reuses application_path, so its name handling matches reading the manifest.
  co_return co_await send_and_drop(api, api.request(Method::Delete, path));
}

}  // namespace corvinthal::platform
