#pragma once
// The platform API's sandbox templates: the listing of every template the
// caller may see, followed across pages, and the lookup of one by name.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/platform/template_records.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// Organization and project travel together or not at all.
struct TemplateScope {
  std::string organization_id;
  std::string project_id;
};

struct SandboxTemplatesClient {
  ApiClient api;  // base URL: the platform API URL
  std::optional<TemplateScope> scope;
};

// "/platform/v1/sandbox-templates", or the scoped form under
// "/platform/v1/organizations/{}/projects/{}" with each id as one path
// segment (SdkError::Client for an empty, "." or ".." id).
SdkResult<std::string> templates_path(const std::optional<TemplateScope>& scope);

// The request path of the page a `next` link names, always on the client's
// own base URL: an absolute link keeps its path and query ("/" when it has
// no path), a link starting with "/" is taken as it is, any other gets a
// "/" in front.
std::string next_page_path(std::string_view next);

// Every template of every page, in the order received, as one JSON array
// of SandboxTemplate texts. A failure on any page fails the whole listing;
// so does a page link that repeats within the listing, which would
// otherwise loop for ever.
asio::awaitable<SdkResult<std::string>> list_sandbox_images_body(SandboxTemplatesClient client);

// The template registered under `name`; none when the platform answers
// 404. The name is sent as one path segment.
asio::awaitable<SdkResult<std::optional<SandboxTemplate>>> find_sandbox_template_by_name(
    SandboxTemplatesClient client, std::string name);

}  // namespace corvinthal::platform
