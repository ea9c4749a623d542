/*
 * Builds the CloudApiClient Python class: New turns the constructor's arguments into a
 * CloudApiClientState, and type_object assembles the type once from a method table and that
 * constructor. make creates the platform client first, then the artifact storage client on the git
 * endpoint derived from api_url, handing it the platform client. The state also keeps api_url and
 * the namespace, which defaults to "default". The type object is cached in a function-local static
 * and reused by every later call.
 */
#include "python/cloud_api_client.hpp"

#include "python/api_client_methods.hpp"
#include "python/api_storage_methods.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::py {

namespace {

// Constructor definition read by build_type_object: the signature text drives argument matching,
// and Args lists each parameter's conversion in the same order.
struct New {
  using Class = CloudApiClient;
  static constexpr std::string_view name = "__new__";
  // Only api_url lacks a default, so parse_params counts one required parameter out of six.
  static constexpr std::string_view signature =
      "api_url, api_key=None, organization_id=None, project_id=None, namespace=None, user_agent=None";
  using Args = std::tuple<Text, OptText, OptText, OptText, OptText, OptText>;

  // Two pools: the platform's requests and artifact storage's never wait
  // for each other's connections. Nothing is sent, and an api_url that is
  // no URL fails later, in each request. The key is taken by reference so
  // that the argument's own buffer is wiped too.
  static SdkResult<CloudApiClientState> make(std::string api_url, std::optional<std::string>&& api_key,
                                             std::optional<std::string> organization_id,
                                             std::optional<std::string> project_id,
                                             std::optional<std::string> namespace_name,
                                             std::optional<std::string> user_agent) {
    // organization_id, project_id and user_agent go only into the credentials; namespace_name is
    // kept apart for the state.
    const ClientCredentials credentials(std::move(api_key), std::move(organization_id),
                                        std::move(project_id), std::move(user_agent));
    wipe_string(api_key);  // what a short-string move leaves behind
    // api_url is passed as an lvalue here and to derive_git_endpoint, and is moved only into the
    // state at the end.
    CVT_TRY_ASSIGN(ApiClient api_client,
                   ApiClient::create(ClientConfig::with_credentials(api_url, credentials, std::nullopt)));

    // Storage requests carry the SDK's own User-Agent whatever the caller
    // chose, and none of the platform's credentials.
    CVT_TRY_ASSIGN(auto storage, artifact_storage::ArtifactStorageClient::create(
                                     artifact_storage::derive_git_endpoint(api_url), api_client));
    // A namespace of None becomes "default".
    return CloudApiClientState{std::move(api_client), std::move(storage), std::move(api_url),
                               namespace_name.value_or("default")};
  }
};

}  // namespace

PyObject* CloudApiClient::type_object() {
  using namespace api_methods;
  using namespace storage_methods;
  // If build_type_object returns nullptr, type stays null and the next call tries again.
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    // Kept in static storage because method definitions handed to a Python type must stay valid as
    // long as the type exists; initialised only on the first pass, so a repeated build reuses the
    // same table.
    static std::vector<PyMethodDef> methods = method_table(
        {
            local_method<NoopClose<CloudApiClient>>(),
            blocking_method<ArtifactStorageProjectId>(),
            blocking_method<UpsertApplication>(),
            blocking_method<DeleteApplication>(),
            blocking_method<DeleteSandboxImage>(),
            blocking_method<FindSandboxImageByName>(),
            blocking_method<ListSandboxImages>(),
            local_method<GitRepoUrl>(),
            blocking_method<CreateGitRepo>(),
            blocking_method<ListGitRepos>(),
            blocking_method<DeleteGitRepo>(),
            blocking_method<ForkGitRepo>(),
            blocking_method<ArchiveGitRepo>(),
            blocking_method<RestoreGitRepo>(),
            blocking_method<GitRepoInfo>(),
            blocking_method<ListGitBranches>(),
            blocking_method<ListGitRefs>(),
            blocking_method<DeleteGitBranch>(),
            blocking_method<ListGitOperations>(),
            blocking_method<GitCredentialMethod>(),
            blocking_method<GitCommitStatus>(),
            blocking_method<PushGitWorktree>(),
            blocking_method<CreateFilesystem>(),
            blocking_method<ForkFilesystem>(),
            blocking_method<ListFilesystems>(),
            blocking_method<FilesystemMeta>(),
            blocking_method<DeleteFilesystem>(),
            blocking_method<FilesystemRefStatus>(),
            blocking_method<RetainFilesystemSnapshot>(),
            blocking_method<ListFilesystemSnapshots>(),
            blocking_method<DeleteFilesystemSnapshot>(),
            blocking_method<ReadFilesystemFile>(),
            blocking_method<ListFilesystemTree>(),
            blocking_method<PushFilesystemFiles>(),
            blocking_method<PushFilesystemPaths>(),
            blocking_method<MergeGitRepo>(),
            blocking_method<GitCommitConflicts>(),
            blocking_method<ApplicationsJson>(),
            blocking_method<ApplicationManifestJson>(),
            blocking_method<RunRequest>(),
            blocking_method<WaitOnRequestCompletion>(),
            blocking_method<RequestMetadataJson>(),
            blocking_method<RequestOutputBytes>(),
            blocking_method<ListSecretsJson>(),
            blocking_method<StartImageBuild>(),
            blocking_method<CreateApplicationBuild>(),
            blocking_method<ApplicationBuildInfoJson>(),
            blocking_method<CancelApplicationBuild>(),
            blocking_method<BuildInfoJson>(),
            blocking_method<CancelBuild>(),
            blocking_method<StreamBuildLogsJson>(),
            blocking_method<StreamBuildLogsToStderr>(),
            blocking_method<StreamBuildLogsToStderrPrefixed>(),
            local_method<EndpointUrl>(),
        },
        {});
    // New supplies the constructor, and its signature and Args drive argument matching for
    // __new__.
    type = build_type_object<New>(methods);
  }
  return type;
}

// Gives the same cached object on every successful call, since type_object builds it only once.
PyObject* cloud_api_client_type() { return CloudApiClient::type_object(); }

}  // namespace corvinthal::py
