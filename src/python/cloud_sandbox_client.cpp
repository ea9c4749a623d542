/*
 * Builds and caches the Python type CloudSandboxClient around a sandboxes::SandboxClient.
 * New::make turns the constructor arguments into SandboxClientOptions, checks the optional time
 * limit, and creates the client that becomes each object's fixed state. The method table has three
 * groups: two local entries first, the remote sandbox, snapshot and pool operations from
 * sandbox_client_methods next, and connect_proxy last. connect_proxy passes the management client
 * to proxy_client_on_pool, so every CloudSandboxProxyClient it returns shares that client's pool.
 * The type object is built on the first request and then returned unchanged.
 */
#include "python/cloud_sandbox_client.hpp"

#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "python/cloud_sandbox_proxy_client.hpp"
#include "python/sandbox_client_methods.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"  // select_sandbox_proxy_url

namespace corvinthal::py {

namespace {

using State = sandboxes::SandboxClient;

// The Python constructor. Args has one converter per signature parameter, in the same order:
// api_url is required Text, the next five are optional text, and request_timeout_sec is Seconds.
// make receives the converted values in that order.
struct New {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "api_url, api_key=None, organization_id=None, project_id=None, namespace=None, "
      "user_agent=None, request_timeout_sec=None";
  using Args = std::tuple<Text, OptText, OptText, OptText, OptText, OptText, Seconds>;

  // SandboxClient::create; the time limit is checked first. The key is
  // taken by reference so that the argument's own buffer is wiped too.
  static Result<State, Failure> make(std::string api_url, std::optional<std::string>&& api_key,
                                     std::optional<std::string> organization_id,
                                     std::optional<std::string> project_id,
                                     std::optional<std::string> namespace_name,
                                     std::optional<std::string> user_agent,
                                     std::optional<double> request_timeout_sec) {
    // Both kinds of failure below go through this one mapper, so every constructor error surfaces
    // as the same Python exception family.
    const auto& errors = CloudSandboxClient::errors;
    // The options are built before the time limit is looked at, so the key has already been moved
    // out by the time an early return can happen. request_timeout stays unset unless a limit is
    // given.
    sandboxes::SandboxClientOptions options{
        std::move(api_url),
        ClientCredentials(std::move(api_key), std::move(organization_id), std::move(project_id),
                          std::move(user_agent)),
        std::move(namespace_name), std::nullopt};
    wipe_string(api_key);  // what a short-string move leaves behind
    if (request_timeout_sec) {
      auto timeout = positive_duration_secs(*request_timeout_sec, "request_timeout_sec");
      // A rejected limit is raised from the check's own error arguments, with the name
      // request_timeout_sec attached. SDK errors from create go through mapped instead.
      if (!timeout.ok()) return fail(Failure::raised(errors, std::move(timeout).error()));
      options.request_timeout = *timeout;
    }
    // This is reached only after the limit passes. If the timeout and the URL are both bad, the
    // timeout error is the one the caller sees.
    auto client = State::create(std::move(options));
    if (!client.ok()) return fail(Failure::mapped(errors, client.error()));
    // The created SandboxClient becomes the object's immutable state.
    return std::move(client).value();
  }
};

// The proxy URL of a sandbox from a server answer's sandbox_url and the
// caller's explicit URL; the id and the ingress endpoint are checked but take
// no part in the choice.
struct SelectSandboxProxyUrl {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "select_sandbox_proxy_url";
  static constexpr std::string_view signature =
      "sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None";
  using Args = std::tuple<Text, OptText, OptText, OptText>;
  // The state, the sandbox id and the ingress endpoint are accepted and then ignored. The result
  // depends only on sandbox_url and explicit_proxy_url.
  static SdkResult<std::string> call(const State&, std::string, std::optional<std::string> sandbox_url,
                                     std::optional<std::string>,
                                     std::optional<std::string> explicit_proxy_url) {
    return sandboxes::select_sandbox_proxy_url(sandbox_url, explicit_proxy_url);
  }
};

// A proxy client on this object's management pool, so that every sandbox
// reached through it shares the connections. Nothing is sent.
struct ConnectProxy {
  using Class = CloudSandboxClient;
  static constexpr std::string_view name = "connect_proxy";
  static constexpr std::string_view signature =
      "proxy_url, sandbox_id, routing_hint=None, request_timeout_sec=None";
  static constexpr std::string_view doc =
      "Create a proxy client for the given sandbox that shares this client's HTTP connection pool.\n"
      "All proxy clients created this way reuse the same underlying HTTP client,\n"
      "so HTTP/2 connections can be coalesced and only the first sandbox in a session\n"
      "pays the TCP and TLS handshake cost.";
  using Args = std::tuple<Text, Text, OptText, Seconds>;
  // The routing hint and the time limit are forwarded unchanged. proxy_client_on_pool reports a
  // routing failure ahead of a bad time limit.
  static Result<PyObject*, Failure> call(const State& s, std::string proxy_url, std::string sandbox_id,
                                         std::optional<std::string> routing_hint,
                                         std::optional<double> request_timeout_sec) {
    // If a Failure comes back, this returns it at once and no Python object is created.
    CVT_TRY_ASSIGN(sandboxes::SandboxProxyClient client,
                   proxy_client_on_pool(s.management_client(), proxy_url, sandbox_id,
                                        std::move(routing_hint), request_timeout_sec));
    // Wraps the SandboxProxyClient as the state of a new CloudSandboxProxyClient instance.
    return create_instance<CloudSandboxProxyClient>(std::move(client));
  }
};

}  // namespace

PyObject* CloudSandboxClient::type_object() {
  using namespace sandbox_methods;
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    // The table is static so that it lives as long as the cached type built from it.
    static std::vector<PyMethodDef> methods = method_table(
        {local_method<NoopClose<CloudSandboxClient>>(), local_method<SelectSandboxProxyUrl>()},
        {
            remote_method<CreateSandbox>(),
            remote_method<ClaimSandbox>(),
            remote_method<CopySandbox>(),
            remote_method<GetSandboxJson>(),
            remote_method<ListSandboxesJson>(),
            remote_method<ListArchivedSandboxesJson>(),
            remote_method<GetArchivedSandboxJson>(),
            remote_method<GetSandboxLogsJson>(),
            remote_method<ListSandboxLogProcessesJson>(),
            remote_method<UpdateSandbox>(),
            remote_method<DeleteSandbox>(),
            remote_method<SuspendSandbox>(),
            remote_method<ResumeSandbox>(),
            remote_method<AttachFileSystem>(),
            remote_method<DetachFileSystem>(),
            remote_method<CreateSnapshot>(),
            remote_method<GetSnapshotJson>(),
            remote_method<ListSnapshotsJson>(),
            remote_method<DeleteSnapshot>(),
            remote_method<CreatePool>(),
            remote_method<GetPoolJson>(),
            remote_method<ListPoolsJson>(),
            remote_method<UpdatePool>(),
            remote_method<DeletePool>(),
        },
        {local_method<ConnectProxy>()});
    // New supplies the constructor, so the type's __new__ runs New::make.
    type = build_type_object<New>(methods);
  }
  return type;
}

// Every call after the first returns the same cached type object.
PyObject* cloud_sandbox_client_type() { return CloudSandboxClient::type_object(); }

}  // namespace corvinthal::py
