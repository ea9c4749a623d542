#pragma once
// Application builds on the platform's build service, under a path the
// caller names: creation (the request and one build context per image in
// one multipart form), status and cancellation. Each answers the service's
// ApplicationBuildResponse written as JSON text.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/platform/application_build_records.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// (part name, the context's bytes), in the caller's order.
using ImageContexts = std::vector<std::pair<std::string, std::string>>;

// POST on build_service_path as given, with a multipart form: the request
// as the "app_version" part, then one "{part}.tar.gz" file part per image,
// in the request's order. Checked before anything is sent: request_json
// must hold exactly one CreateApplicationBuildRequest (SdkError::Json); a
// repeated context part name, an image whose context is missing and a
// context no image names are SdkError::Build (InvalidBuildRequest), checked
// in that order. The service gets the request re-written: keys in their
// fixed order, unknown ones dropped.
asio::awaitable<SdkResult<std::string>> create_application_build_body(
    ApiClient api, std::string build_service_path, std::string request_json,
    ImageContexts image_contexts);

// GET "{path}/{id}" with the path's trailing "/" removed and the id as one
// path segment.
asio::awaitable<SdkResult<std::string>> application_build_info_body(
    ApiClient api, std::string build_service_path, std::string application_build_id);

// POST "{path}/{id}/cancel", empty.
asio::awaitable<SdkResult<std::string>> cancel_application_build_body(
    ApiClient api, std::string build_service_path, std::string application_build_id);

}  // namespace corvinthal::platform
