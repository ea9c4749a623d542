/*
 * Reads the platform's sandbox templates through an ApiClient. templates_path picks the global or
 * the organization/project path. The listing follows each page's "next" link, rewritten by
 * next_page_path. The name lookup asks "{base}/by-name/{name}". Every request goes through
 * get_record.
 */
#include "sdk/platform/templates.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::platform {

namespace {

// Sent on the first request only; later pages carry whatever query the server's next link holds.
constexpr std::string_view kPageSizeQuery = "?pageSize=100";

// One GET, its trace id dropped.
template <class T>
asio::awaitable<SdkResult<T>> get_record(const ApiClient& api, std::string path) {
  CVT_CO_TRY_ASSIGN(Request request,
                    api.request(Method::Get, path).header("Accept", "application/json").build());
  CVT_CO_TRY_ASSIGN(auto sent, co_await api.send_json<T>(std::move(request)));
  co_return std::move(sent.value);
}

}  // namespace

SdkResult<std::string> templates_path(const std::optional<TemplateScope>& scope) {
  if (!scope) return std::string("/platform/v1/sandbox-templates");
  CVT_TRY_ASSIGN(std::string organization, url::path_segment(scope->organization_id));
  CVT_TRY_ASSIGN(std::string project, url::path_segment(scope->project_id));
  return fmt::format("/platform/v1/organizations/{}/projects/{}/sandbox-templates", organization,
                     project);
}

std::string next_page_path(std::string_view next) {
  if (auto scheme_end = next.find("://"); scheme_end != std::string_view::npos) {
    std::string_view after = next.substr(scheme_end + 3);
    auto slash = after.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(after.substr(slash));
  }
  if (next.starts_with('/')) return std::string(next);
  return fmt::format("/{}", next);
}

asio::awaitable<SdkResult<std::string>> list_sandbox_images_body(SandboxTemplatesClient client) {
  CVT_CO_TRY_ASSIGN(std::string base, templates_path(client.scope));
  std::string path = base + std::string(kPageSizeQuery);
  std::set<std::string> fetched;
  std::vector<SandboxTemplate> templates;
  for (;;) {
    // The path is recorded before it is fetched, so the repeat check below also catches a link
    // that points back to the first page.
    fetched.insert(path);
    CVT_CO_TRY_ASSIGN(SandboxTemplatesPage page,
                      co_await get_record<SandboxTemplatesPage>(client.api, path));
    std::move(page.items.begin(), page.items.end(), std::back_inserter(templates));
    // A missing pagination block, a null next or an empty next all end the listing.
    if (!page.pagination || !page.pagination->next || page.pagination->next->empty()) break;
    path = next_page_path(*page.pagination->next);
    if (fetched.contains(path))
      co_return fail(SdkError::client(
          fmt::format("sandbox template listing links back to a page it already fetched: {}", path)));
  }
  co_return json::encode(templates);
}

asio::awaitable<SdkResult<std::optional<SandboxTemplate>>> find_sandbox_template_by_name(
    SandboxTemplatesClient client, std::string name) {
  CVT_CO_TRY_ASSIGN(std::string base, templates_path(client.scope));
  CVT_CO_TRY_ASSIGN(std::string segment, url::path_segment(name));
  auto found =
      co_await get_record<SandboxTemplate>(client.api, fmt::format("{}/by-name/{}", base, segment));
  if (found) co_return std::optional<SandboxTemplate>(std::move(found).value());
  // Only a 404 becomes "no template". Any other failure, including other HTTP statuses, is
  // returned as the error.
  if (found.error().http_status() == std::uint16_t{404}) co_return std::optional<SandboxTemplate>();
  co_return fail(std::move(found).error());
}

}  // namespace corvinthal::platform
