#pragma once
// The applications of one namespace on the platform API: the listing and a
// manifest come back as the platform's text, unparsed; an upsert sends the
// manifest unparsed too, beside the code archive, and the server judges it.
// Each operation is one attempt; retries are the caller's.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// What an upsert sends, as the form parts "code" (file "code.zip"),
// "code_content_type" ("application/zip"), "application" (the manifest) and
// "upgrade_requests_to_latest_code" ("true" or "false"), in that order.
struct ApplicationUpload {
  std::string manifest_json;
  std::string code_zip;
  bool upgrade_running_requests = false;
};

// GET /v1/namespaces/{ns}/applications: the answer body as text.
asio::awaitable<SdkResult<std::string>> list_applications(const ApiClient& api,
                                                          std::string_view namespace_name);
// GET /v1/namespaces/{ns}/applications/{name}: the answer body as text.
asio::awaitable<SdkResult<std::string>> application_manifest(const ApiClient& api,
                                                             std::string_view namespace_name,
                                                             std::string_view application_name);
// POST /v1/namespaces/{ns}/applications with the form above, on a fresh
// boundary each time.
asio::awaitable<SdkResult<void>> upsert_application(const ApiClient& api, std::string_view namespace_name,
                                                    const ApplicationUpload& upload);
// DELETE /v1/namespaces/{ns}/applications/{name}.
asio::awaitable<SdkResult<void>> delete_application(const ApiClient& api, std::string_view namespace_name,
                                                    std::string_view application_name);

// "/v1/namespaces/{ns}/applications/{name}", both as single segments, the
// path that requests of an application extend.
SdkResult<std::string> application_path(std::string_view namespace_name, std::string_view application_name);

}  // namespace corvinthal::platform
