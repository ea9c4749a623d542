#pragma once
// Image builds on a build service that the platform API serves below a
// path the caller chooses (see build_service_prefix): submitting a build
// with its context archive, reading one build, cancelling one. The service's
// answers come back as text, unparsed. Each operation is one attempt.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// The six form parts of a submission, in this order: the five texts, then
// "context" as the file "context.tar.gz" (not inspected). No part carries a
// Content-Type.
struct ImageBuildSubmission {
  std::string graph_name;
  std::string graph_version;
  std::string graph_function_name;
  std::string image_name;
  std::string image_id;
  std::string context_tar_gz;
};

// PUT {prefix}/builds: the answer body as text.
asio::awaitable<SdkResult<std::string>> start_image_build(const ApiClient& api,
                                                          std::string_view build_service_path,
                                                          const ImageBuildSubmission& build);
// GET {prefix}/builds/{id}: the answer body as text.
asio::awaitable<SdkResult<std::string>> build_info(const ApiClient& api, std::string_view build_service_path,
                                                   std::string_view build_id);
// POST {prefix}/builds/{id}/cancel without a body; the answer is dropped.
asio::awaitable<SdkResult<void>> cancel_build(const ApiClient& api, std::string_view build_service_path,
                                              std::string_view build_id);

// "{prefix}/builds/{id}" with the id as one segment, the path that a
// build's own requests extend.
SdkResult<std::string> build_path(const ApiClient& api, std::string_view build_service_path,
                                  std::string_view build_id);

}  // namespace corvinthal::platform
