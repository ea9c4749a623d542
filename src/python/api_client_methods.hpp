/*
 * Describes CloudApiClient's platform methods for Python as static descriptor structs, one per
 * method, each giving a Python-facing name, a parameter signature and an Args tuple of argument
 * kinds. Most also give a prepare step that checks and packs the converted arguments into one
 * input value. A run step turns the client state and that input into an awaitable platform call,
 * and an optional write step reshapes the result. Shared bases (PlatformMethod, OnePathName,
 * RequestMethod, BuildMethod, BuildLogMethod, ApplicationBuildMethod) supply Class, retry,
 * signature, Args and prepare, so a leaf often adds only name and run. Path-segment checks all go
 * through sandboxes::check_path_value, and the two secret and sandbox-image scope ids through
 * check_scope_pair.
 */
#pragma once
// The platform methods of CloudApiClient, one definition each (see
// binding/methods.hpp): applications, requests, secrets, image builds and
// their logs, application builds and sandbox images. Included only by
// cloud_api_client.cpp, which enters them in the table.
//
// Every name or id that becomes a path segment (application names, request,
// build and application build ids, image names) is refused when it is
// empty, "." or "..", with the lock held and before anything is sent: such
// a value would address the collection or the resource above it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/methods.hpp"
#include "python/cloud_api_client.hpp"
#include "sdk/sandboxes/path_values.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/platform/application_builds.hpp"
#include "sdk/platform/applications.hpp"
#include "sdk/platform/build_logs.hpp"
#include "sdk/platform/build_service.hpp"
#include "sdk/platform/requests.hpp"
#include "sdk/platform/sandbox_images.hpp"
#include "sdk/platform/secrets.hpp"
#include "sdk/platform/templates.hpp"

namespace corvinthal::py::api_methods {

using State = CloudApiClientState;

// -- shared shapes ------------------------------------------------------------

// Five gateway retries: every method but the request wait and the log
// follows. The platform keeps no idempotency key, so a retried upsert,
// request start or build submission may be applied twice; retrying them is
// the platform's contract all the same.
struct PlatformMethod {
  using Class = CloudApiClient;
  // A derived method changes its retry count by declaring its own static retry, which hides this
  // one: WaitOnRequestCompletion and BuildLogMethod do so.
  static constexpr RetrySettings retry = RetrySettings::gateway(5);
};


// Runs the path-segment check with `name` as the parameter named in its error; CVT_TRY hands a
// failed check back as the result, otherwise the value comes back unchanged.
inline SdkResult<std::string> path_arg(std::string_view name, std::string value) {
  CVT_TRY(sandboxes::check_path_value(name, value));
  return value;
}

// The one-text inputs of the methods on one application's resources.
struct AppAndId {
  std::string application_name;
  std::string request_id;
};

// application_name is checked before request_id, so when both are bad the error names
// application_name.
inline SdkResult<AppAndId> app_and_request(std::string application_name, std::string request_id) {
  AppAndId in;
  CVT_TRY_ASSIGN(in.application_name, path_arg("application_name", std::move(application_name)));
  CVT_TRY_ASSIGN(in.request_id, path_arg("request_id", std::move(request_id)));
  return in;
}

// Methods whose one parameter is a name that becomes a path segment.
template <class Name>
struct OnePathName : PlatformMethod {
  static constexpr std::string_view signature = Name::value;
  using Args = std::tuple<Text>;
  static SdkResult<std::string> prepare(std::string value) {
    return path_arg(Name::value, std::move(value));
  }
};
struct ApplicationNameParam {
  static constexpr std::string_view value = "application_name";
};
struct ImageNameParam {
  static constexpr std::string_view value = "image_name";
};

// Shared by image builds and application builds; for the latter build_id holds the application
// build id.
struct BuildRef {
  std::string build_service_path;
  std::string build_id;
};

// Only build_id goes through the path-segment check; build_service_path is passed on as given.
inline SdkResult<BuildRef> build_ref(std::string build_service_path, std::string build_id) {
  CVT_TRY(sandboxes::check_path_value("build_id", build_id));
  return BuildRef{std::move(build_service_path), std::move(build_id)};
}

// A platform operation without a payload, as the None of Python.
inline asio::awaitable<SdkResult<NoneResult>> as_none(asio::awaitable<SdkResult<void>> operation) {
  // asio::awaitable is move-only, so the operation is moved into the co_await; CVT_CO_TRY ends the
  // coroutine with the operation's error, and only success reaches the NoneResult.
  CVT_CO_TRY(co_await std::move(operation));
  co_return NoneResult{};
}

// -- applications ---------------------------------------------------------------

struct ApplicationsJson : PlatformMethod {
  static constexpr std::string_view name = "applications_json";
  // An empty signature and empty Args, with no prepare, so run receives the client state alone.
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
  // Not a coroutine itself: it passes back the awaitable that platform::list_applications returns,
  // scoped by the state's namespace.
  static asio::awaitable<SdkResult<std::string>> run(const State& s) {
    return platform::list_applications(s.api_client, s.namespace_name);
  }
};

// Inherits signature, Args and prepare from OnePathName, so run receives the name after the path
// check.
struct ApplicationManifestJson : OnePathName<ApplicationNameParam> {
  static constexpr std::string_view name = "application_manifest_json";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& application_name) {
    return platform::application_manifest(s.api_client, s.namespace_name, application_name);
  }
};

struct UpsertApplication : PlatformMethod {
  static constexpr std::string_view name = "upsert_application";
  static constexpr std::string_view signature = "manifest_json, code_zip, upgrade_running_requests";
  using Args = std::tuple<Text, ByteText, Flag>;
  // Packs the three arguments into one ApplicationUpload in signature order without checking them;
  // none of them becomes a path segment here.
  static SdkResult<platform::ApplicationUpload> prepare(std::string manifest_json,
                                                                     std::string code_zip, bool upgrade) {
    return platform::ApplicationUpload{std::move(manifest_json), std::move(code_zip), upgrade};
  }
  // Upsert returns no payload, so as_none turns its success into Python's None.
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const platform::ApplicationUpload& upload) {
    return as_none(platform::upsert_application(s.api_client, s.namespace_name, upload));
  }
};

struct DeleteApplication : OnePathName<ApplicationNameParam> {
  static constexpr std::string_view name = "delete_application";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& application_name) {
    return as_none(platform::delete_application(s.api_client, s.namespace_name, application_name));
  }
};

// -- requests -------------------------------------------------------------------

struct RunRequestInput {
  std::string application_name;
  std::vector<platform::RequestInput> inputs;
};

struct RunRequest : PlatformMethod {
  static constexpr std::string_view name = "run_request";
  static constexpr std::string_view signature = "application_name, inputs";
  // An input of another length than three is a ValueError, unnamed, as the
  // platform methods' contract fixes it.
  using Args = std::tuple<Text, TupleSeqLengthValueError<Text, ByteText, Text>>;
  // Checks the application name, then turns each (name, data, content_type) triple into a
  // RequestInput in the given order; reserve sizes the vector once. An empty inputs list yields a
  // request with no inputs; one triple ("x", bytes, "application/json") yields one RequestInput
  // with those three values.
  static SdkResult<RunRequestInput> prepare(
      std::string application_name, std::vector<std::tuple<std::string, std::string, std::string>> inputs) {
    RunRequestInput in;
    CVT_TRY_ASSIGN(in.application_name, path_arg("application_name", std::move(application_name)));
    in.inputs.reserve(inputs.size());
    for (auto& [name, data, content_type] : inputs)
      in.inputs.push_back({std::move(name), std::move(data), std::move(content_type)});
    return in;
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RunRequestInput& in) {
    return platform::run_request(s.api_client, s.namespace_name, in.application_name, in.inputs);
  }
};

// Base for the methods that address one request of one application: both texts are path-checked by
// app_and_request.
struct RequestMethod : PlatformMethod {
  static constexpr std::string_view signature = "application_name, request_id";
  using Args = std::tuple<Text, Text>;
  static SdkResult<AppAndId> prepare(std::string application_name, std::string request_id) {
    return app_and_request(std::move(application_name), std::move(request_id));
  }
};

// Ten gateway retries: a progress stream that ends early is opened again.
struct WaitOnRequestCompletion : RequestMethod {
  static constexpr std::string_view name = "wait_on_request_completion";
  // Hides PlatformMethod::retry, so this method alone gets ten gateway retries instead of five.
  static constexpr RetrySettings retry = RetrySettings::gateway(10);
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const AppAndId& in) {
    return as_none(
        platform::wait_on_request_completion(s.api_client, s.namespace_name, in.application_name, in.request_id));
  }
};

// The request's metadata comes back as the platform's JSON text, unconverted.
struct RequestMetadataJson : RequestMethod {
  static constexpr std::string_view name = "request_metadata_json";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const AppAndId& in) {
    return platform::request_metadata(s.api_client, s.namespace_name, in.application_name, in.request_id);
  }
};

struct RequestOutputBytes : RequestMethod {
  static constexpr std::string_view name = "request_output_bytes";
  static asio::awaitable<SdkResult<platform::RequestOutput>> run(const State& s, const AppAndId& in) {
    return platform::request_output(s.api_client, s.namespace_name, in.application_name, in.request_id);
  }
  // Copies the body into Bytes and pairs it with the content type, so the caller gets the output
  // bytes together with how to read them.
  static SdkResult<std::pair<Bytes, std::string>> write(platform::RequestOutput out) {
    return std::pair<Bytes, std::string>(Bytes(out.body.begin(), out.body.end()), std::move(out.content_type));
  }
};

// -- secrets --------------------------------------------------------------------

// The scope ids must come as a pair; beyond that check they change nothing
// in the request, which the API key scopes.
inline Result<void, Failure> check_scope_pair(const std::optional<std::string>& organization_id,
                                              const std::optional<std::string>& project_id) {
  // Both present or both absent passes; one alone fails: organization_id "o" with project_id None
  // is a ValueError.
  if (organization_id.has_value() != project_id.has_value())
    return fail(Failure::value_error("organization_id and project_id must be provided together"));
  return {};
}

struct ListSecretsJson : PlatformMethod {
  static constexpr std::string_view name = "list_secrets_json";
  static constexpr std::string_view signature = "organization_id=None, project_id=None, page_size=100";
  using Args = std::tuple<OptText, OptText, Optional<Int32>>;
  // The scope ids are only checked and then dropped: prepare's input is the page size alone.
  static Result<std::int32_t, Failure> prepare(std::optional<std::string> organization_id,
                                               std::optional<std::string> project_id,
                                               std::optional<std::int32_t> page_size) {
    CVT_TRY(check_scope_pair(organization_id, project_id));
    // A None page_size becomes 100, matching the signature's default; any other value is passed on
    // as given.
    return page_size.value_or(100);
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, std::int32_t page_size) {
    return platform::list_secrets_json(s.api_client, s.namespace_name, page_size);
  }
};

// -- image builds and their logs -------------------------------------------------

struct ImageBuildInput {
  std::string build_service_path;
  platform::ImageBuildSubmission build;
};

struct StartImageBuild : PlatformMethod {
  static constexpr std::string_view name = "start_image_build";
  static constexpr std::string_view signature =
      "build_service_path, graph_name, graph_version, graph_function_name, image_name, image_id, "
      "context_tar_gz";
  using Args = std::tuple<Text, Text, Text, Text, Text, Text, ByteText>;
  // Packs all seven arguments without path checks; the six after build_service_path fill
  // ImageBuildSubmission in signature order.
  static SdkResult<ImageBuildInput> prepare(std::string build_service_path, std::string graph_name,
                                                         std::string graph_version, std::string graph_function_name,
                                                         std::string image_name, std::string image_id,
                                                         std::string context_tar_gz) {
    return ImageBuildInput{std::move(build_service_path),
                           {std::move(graph_name), std::move(graph_version), std::move(graph_function_name),
                            std::move(image_name), std::move(image_id), std::move(context_tar_gz)}};
  }
  // The build service path, not the namespace, locates the build service, so the state supplies
  // only the API client.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const ImageBuildInput& in) {
    return platform::start_image_build(s.api_client, in.build_service_path, in.build);
  }
};

// Base for methods addressing one image build by service path and build id.
struct BuildMethod : PlatformMethod {
  static constexpr std::string_view signature = "build_service_path, build_id";
  using Args = std::tuple<Text, Text>;
  static SdkResult<BuildRef> prepare(std::string build_service_path, std::string build_id) {
    return build_ref(std::move(build_service_path), std::move(build_id));
  }
};

struct BuildInfoJson : BuildMethod {
  static constexpr std::string_view name = "build_info_json";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const BuildRef& in) {
    return platform::build_info(s.api_client, in.build_service_path, in.build_id);
  }
};

// Cancelling an image build returns no payload, unlike CancelApplicationBuild, which returns the
// response body.
struct CancelBuild : BuildMethod {
  static constexpr std::string_view name = "cancel_build";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const BuildRef& in) {
    return as_none(platform::cancel_build(s.api_client, in.build_service_path, in.build_id));
  }
};

// Each piece goes to file descriptor 2 in one write under the lock that
// retry notices take, so neither splits the other.
inline void print_build_log_event(const json::Value& event, const platform::BuildLogPrefix* prefix) {
  // Splits one log event into the pieces build_log_event_pieces makes (with the prefix when given)
  // and writes each in order.
  for (const std::string& piece : platform::build_log_event_pieces(event, prefix))
    write_stderr_locked(piece);
}

// A build's log is followed again at most twice.
struct BuildLogMethod : BuildMethod {
  // Hides PlatformMethod::retry, so both log-following methods derived from this get two gateway
  // retries.
  static constexpr RetrySettings retry = RetrySettings::gateway(2);
};

struct StreamBuildLogsJson : BuildLogMethod {
  static constexpr std::string_view name = "stream_build_logs_json";
  // Every attempt starts a new list: only the events of the last one return.
  static asio::awaitable<SdkResult<std::vector<std::string>>> run(const State& s, const BuildRef& in) {
    std::vector<std::string> events;
    CVT_CO_TRY(co_await platform::follow_build_logs(s.api_client, in.build_service_path, in.build_id,
                                                    [&](json::Value v) { events.push_back(json::write(v)); }));
    co_return events;
  }
};

struct StreamBuildLogsToStderr : BuildLogMethod {
  static constexpr std::string_view name = "stream_build_logs_to_stderr";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const BuildRef& in) {
    // A null prefix prints the events unprefixed.
    return as_none(platform::follow_build_logs(s.api_client, in.build_service_path, in.build_id,
                                               [](json::Value v) { print_build_log_event(v, nullptr); }));
  }
};

struct PrefixedLogInput {
  BuildRef build;
  platform::BuildLogPrefix prefix;
};

// Not derived from BuildMethod, since its signature and Args differ; it copies Class and retry by
// hand so it keeps BuildLogMethod's two retries.
struct StreamBuildLogsToStderrPrefixed {
  using Class = CloudApiClient;
  static constexpr RetrySettings retry = BuildLogMethod::retry;
  static constexpr std::string_view name = "stream_build_logs_to_stderr_prefixed";
  static constexpr std::string_view signature = "build_service_path, build_id, prefix, color=None";
  using Args = std::tuple<Text, Text, Text, OptText>;
  static SdkResult<PrefixedLogInput> prepare(std::string build_service_path, std::string build_id,
                                                          std::string prefix, std::optional<std::string> color) {
    CVT_TRY_ASSIGN(BuildRef build, build_ref(std::move(build_service_path), std::move(build_id)));
    // No color gives no code; a given color name yields whatever color_code_for_name returns,
    // which may itself be empty.
    auto code = color ? platform::color_code_for_name(*color) : std::nullopt;
    return PrefixedLogInput{std::move(build), {std::move(prefix), code}};
  }
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const PrefixedLogInput& in) {
    // The lambda captures a pointer into `in` rather than a copy of the prefix, so `in` must stay
    // alive until the returned awaitable has finished.
    const platform::BuildLogPrefix* prefix = &in.prefix;
    return as_none(platform::follow_build_logs(s.api_client, in.build.build_service_path, in.build.build_id,
                                               [prefix](json::Value v) { print_build_log_event(v, prefix); }));
  }
};

// -- application builds -----------------------------------------------------------

struct ApplicationBuildInput {
  std::string build_service_path;
  std::string request_json;
  platform::ImageContexts image_contexts;
};

// The request is read by the operation, without the lock: a malformed one
// is the operation's failure (kind "internal"), raised after the first
// attempt.
struct CreateApplicationBuild : PlatformMethod {
  static constexpr std::string_view name = "create_application_build";
  static constexpr std::string_view signature = "build_service_path, request_json, image_contexts";
  // A context of another length than two is a ValueError, unnamed, as this
  // method has always raised it.
  using Args = std::tuple<Text, Text, TupleSeqLengthValueError<Text, ByteText>>;
  // No checks here: the request JSON is left for the operation to read, and each (part, archive)
  // pair becomes one ImageContexts entry in the given order.
  static SdkResult<ApplicationBuildInput> prepare(
      std::string build_service_path, std::string request_json,
      std::vector<std::tuple<std::string, std::string>> image_contexts) {
    ApplicationBuildInput in{std::move(build_service_path), std::move(request_json), {}};
    in.image_contexts.reserve(image_contexts.size());
    for (auto& [part, archive] : image_contexts) in.image_contexts.emplace_back(std::move(part), std::move(archive));
    return in;
  }
  // Returns the response body as text, whatever the build service sends.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const ApplicationBuildInput& in) {
    return platform::create_application_build_body(s.api_client, in.build_service_path, in.request_json,
                                                   in.image_contexts);
  }
};

struct ApplicationBuildMethod : PlatformMethod {
  static constexpr std::string_view signature = "build_service_path, application_build_id";
  using Args = std::tuple<Text, Text>;
  // Same shape as build_ref, but the check's error names application_build_id.
  static SdkResult<BuildRef> prepare(std::string build_service_path, std::string application_build_id) {
    CVT_TRY(sandboxes::check_path_value("application_build_id", application_build_id));
    return BuildRef{std::move(build_service_path), std::move(application_build_id)};
  }
};

struct ApplicationBuildInfoJson : ApplicationBuildMethod {
  static constexpr std::string_view name = "application_build_info_json";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const BuildRef& in) {
    return platform::application_build_info_body(s.api_client, in.build_service_path, in.build_id);
  }
};

struct CancelApplicationBuild : ApplicationBuildMethod {
  static constexpr std::string_view name = "cancel_application_build";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const BuildRef& in) {
    // Unlike CancelBuild, the cancellation's response body is handed back rather than None.
    return platform::cancel_application_build_body(s.api_client, in.build_service_path, in.build_id);
  }
};

// -- sandbox images -------------------------------------------------------------

// Both ids or neither: neither selects the route on which the API key
// supplies the scope.
inline Result<std::optional<platform::TemplateScope>, Failure> template_scope(
    std::optional<std::string> organization_id, std::optional<std::string> project_id) {
  // A lone id fails here; neither gives an empty scope, both give a TemplateScope holding them.
  CVT_TRY(check_scope_pair(organization_id, project_id));
  if (!organization_id) return std::optional<platform::TemplateScope>();
  return std::optional<platform::TemplateScope>(
      platform::TemplateScope{std::move(*organization_id), std::move(*project_id)});
}

struct ListSandboxImages : PlatformMethod {
  static constexpr std::string_view name = "list_sandbox_images";
  static constexpr std::string_view signature = "organization_id, project_id";
  // The only text here beyond name and signature that the descriptor carries for Python users.
  static constexpr std::string_view doc =
      "List all registered sandbox images (templates) for the given scope.\n"
      "\n"
      "Returns a JSON array of templates. When organization/project are both\n"
      "omitted, the authenticated API key supplies the scope.";
  using Args = std::tuple<OptText, OptText>;
  static Result<std::optional<platform::TemplateScope>, Failure> prepare(std::optional<std::string> organization_id,
                                                                         std::optional<std::string> project_id) {
    return template_scope(std::move(organization_id), std::move(project_id));
  }
  // A retry starts again from the first page.
  static asio::awaitable<SdkResult<std::string>> run(const State& s,
                                                     const std::optional<platform::TemplateScope>& scope) {
    // Builds the platform call's argument from the API client and the optional scope; an empty
    // scope selects the API-key-scoped route.
    return platform::list_sandbox_images_body({s.api_client, scope});
  }
};

struct FindImageInput {
  std::optional<platform::TemplateScope> scope;
  std::string image_name;
};

struct FindSandboxImageByName : PlatformMethod {
  static constexpr std::string_view name = "find_sandbox_image_by_name";
  static constexpr std::string_view signature = "organization_id, project_id, image_name";
  static constexpr std::string_view doc =
      "Look up a registered sandbox image (template) by name.\n"
      "\n"
      "Returns the template JSON, or `None` when no image with that name\n"
      "exists. When organization/project are both omitted, the authenticated\n"
      "API key supplies the scope through the token-scoped Platform API route.";
  using Args = std::tuple<OptText, OptText, Text>;
  static Result<FindImageInput, Failure> prepare(std::optional<std::string> organization_id,
                                                 std::optional<std::string> project_id, std::string image_name) {
    // The scope check runs before the image name check, so a lone scope id is reported even when
    // the name is also bad.
    CVT_TRY_ASSIGN(auto scope, template_scope(std::move(organization_id), std::move(project_id)));
    // The path check's error is an SdkResult error, so it is mapped through CloudApiClient::errors
    // to fit prepare's Failure result.
    if (auto checked = sandboxes::check_path_value("image_name", image_name); !checked.ok())
      return fail(Failure::mapped(CloudApiClient::errors, checked.error()));
    return FindImageInput{std::move(scope), std::move(image_name)};
  }
  static asio::awaitable<SdkResult<std::optional<platform::SandboxTemplate>>> run(const State& s,
                                                                                 const FindImageInput& in) {
    return platform::find_sandbox_template_by_name({s.api_client, in.scope}, in.image_name);
  }
  // No template gives Python None; a found template is JSON-encoded into one string.
  static SdkResult<std::optional<std::string>> write(std::optional<platform::SandboxTemplate> found) {
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(json::encode(*found));
  }
};

struct DeleteSandboxImage : OnePathName<ImageNameParam> {
  static constexpr std::string_view name = "delete_sandbox_image";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const std::string& image_name) {
    // Sandbox images are deleted within the state's namespace, unlike the listing and lookup,
    // which use a template scope.
    return as_none(platform::delete_sandbox_image(s.api_client, s.namespace_name, image_name));
  }
};

// -- local methods ----------------------------------------------------------------

struct EndpointUrl {
  using Class = CloudApiClient;
  static constexpr std::string_view name = "endpoint_url";
  static constexpr std::string_view signature = "endpoint";
  using Args = std::tuple<Text>;
  static std::string call(const State& s, std::string endpoint) {
    std::string_view base = s.api_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += '/';
    url += endpoint;
    return url;
  }
};

}  // namespace corvinthal::py::api_methods
