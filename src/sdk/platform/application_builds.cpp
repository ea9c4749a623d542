/*
 * Talks to the build service for application builds: creation, status and cancellation, all ending
 * in the same decode-then-rewrite step. Creation decodes the caller's JSON strictly and re-encodes
 * it as the app_version part. It names each image's file part after that image's context part and
 * checks the contexts against the images before the form is encoded and posted. Paths go through
 * same_origin_path on the API client, and build ids are encoded as single path segments.
 */
#include "sdk/platform/application_builds.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "sdk/core/http/multipart.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/platform/service_path.hpp"

namespace corvinthal::platform {

namespace {

SdkError invalid_request(std::string message) {
  return SdkError::invalid_build_request(std::move(message));
}

// The form's parts, viewing the request text, the part names and the
// contexts: they must outlive the encoding.
SdkResult<std::vector<FormPart>> build_form_parts(const CreateApplicationBuildRequest& request,
                                                  std::string_view app_version,
                                                  const ImageContexts& contexts,
                                                  const std::vector<std::string>& file_names) {
  // Repeated names are refused before any part is made, even when the repeated contexts carry
  // equal bytes.
  std::unordered_map<std::string_view, std::string_view> by_name;
  for (const auto& [name, bytes] : contexts)
    if (!by_name.emplace(name, bytes).second)
      return fail(invalid_request(fmt::format("duplicate image context part name '{}'", name)));

  std::vector<FormPart> parts;
  parts.reserve(request.images.size() + 1);
  // app_version is always the first part; the image parts follow in the request's order, not the
  // contexts' order.
  parts.push_back(FormPart{"app_version", std::nullopt, "application/json", app_version});
  for (std::size_t i = 0; i < request.images.size(); ++i) {
    const std::string& part = request.images[i].context_tar_part_name;
    auto found = by_name.find(part);
    if (found == by_name.end())
      return fail(invalid_request(fmt::format("missing image context for part '{}'", part)));
    // file_names runs parallel to request.images, so index i gives this image's "{part}.tar.gz".
    parts.push_back(FormPart{part, file_names[i], std::nullopt, found->second});
  }
  // The last check refuses a context that no image names, so the form carries no unused context.
  for (const auto& [name, bytes] : contexts) {
    bool named = false;
    for (const auto& image : request.images) named = named || image.context_tar_part_name == name;
    if (!named)
      return fail(invalid_request(fmt::format("unexpected image context for part '{}'", name)));
  }
  return parts;
}

asio::awaitable<SdkResult<std::string>> send_for_build(const ApiClient& api, RequestBuilder builder) {
  // Building the request can fail on its own. The answer is decoded as ApplicationBuildResponse
  // and encoded again, so the returned text follows that record rather than the raw body.
  CVT_CO_TRY_ASSIGN(Request request, std::move(builder).build());
  CVT_CO_TRY_ASSIGN(auto sent, co_await api.send_json<ApplicationBuildResponse>(std::move(request)));
  co_return json::encode(sent.value);
}

// "{path without trailing slashes}/{id}{suffix}", on the API's own origin.
SdkResult<std::string> build_item_path(const ApiClient& api, std::string_view build_service_path,
                                       std::string_view id, std::string_view suffix) {
  // For example, path "/builds/" with id "abc" and suffix "/cancel" gives "/builds/abc/cancel".
  CVT_TRY_ASSIGN(std::string segment, url::path_segment(id));
  return same_origin_path(
      api, fmt::format("{}/{}{}", trim_trailing_slashes(build_service_path), segment, suffix));
}

}  // namespace

asio::awaitable<SdkResult<std::string>> create_application_build_body(
    ApiClient api, std::string build_service_path, std::string request_json,
    ImageContexts image_contexts) {
  auto read = json::decode<CreateApplicationBuildRequest>(request_json, json::Mode::Strict);
  if (!read) co_return fail(SdkError::json(std::move(read).error().error));
  const CreateApplicationBuildRequest& request = *read;
  // app_version must live until encode_form below, because the parts only view it.
  const std::string app_version = json::encode(request);
  // Filled before the parts are built and outliving them, since each image part views its file
  // name here.
  std::vector<std::string> file_names;
  file_names.reserve(request.images.size());
  for (const auto& image : request.images)
    file_names.push_back(fmt::format("{}.tar.gz", image.context_tar_part_name));
  CVT_CO_TRY_ASSIGN(auto parts, build_form_parts(request, app_version, image_contexts, file_names));
  // Every check ends before the form is encoded and posted, so a refused request sends nothing.
  CVT_CO_TRY_ASSIGN(std::string path, same_origin_path(api, build_service_path));

  MultipartForm form = encode_form(multipart_boundary(), parts);
  auto builder = api.request(Method::Post, path);
  builder.header("Content-Type", form.content_type).body(std::move(form.body));
  co_return co_await send_for_build(api, std::move(builder));
}

asio::awaitable<SdkResult<std::string>> application_build_info_body(
    ApiClient api, std::string build_service_path, std::string application_build_id) {
  CVT_CO_TRY_ASSIGN(std::string path, build_item_path(api, build_service_path, application_build_id, ""));
  co_return co_await send_for_build(api, api.request(Method::Get, path));
}

asio::awaitable<SdkResult<std::string>> cancel_application_build_body(
    ApiClient api, std::string build_service_path, std::string application_build_id) {
  CVT_CO_TRY_ASSIGN(std::string path,
                    build_item_path(api, build_service_path, application_build_id, "/cancel"));
  auto builder = api.request(Method::Post, path);
  // The cancel POST carries no body, so Content-Length 0 is set explicitly.
  builder.header("Content-Length", "0");
  co_return co_await send_for_build(api, std::move(builder));
}

}  // namespace corvinthal::platform
